#include <cmath>

#include "host/imagefilter.h"
#include "hostlib/hostlib.h"

ImageFilter::ImageFilter()
    : source_(nullptr), foreground_(nullptr), mask_(nullptr), info_(nullptr), dialog_(nullptr), node_(nullptr)
{
}

ImageFilter::~ImageFilter() = default;

int ImageFilter::ShowControl(HWND) { return 0; }
void ImageFilter::SetSource(Bitmap* bitmap) { source_ = bitmap; }
void ImageFilter::SetForeground(Bitmap* bitmap) { foreground_ = bitmap; }
void ImageFilter::SetMask(Bitmap* bitmap) { mask_ = bitmap; }
void ImageFilter::SetFilterInfo(ImageFilterInfo* info) { info_ = info; }
Interface* ImageFilter::Max() { return HostInterface(); }

int ImageFilter::Lerp(int a, int b, float f) { return int(std::lround(double(a) + (double(b) - a) * f)); }

int ImageFilter::Lerp(int a, int b, int i) { return Lerp(a, b, float(i) / 255.0f); }

DWORD ImageFilter::EvaluateConfigure() { return 0; }
int ImageFilter::LoadConfigure(void*) { return 1; }
int ImageFilter::SaveConfigure(void*) { return 1; }

int ImageFilter::CreatePreview(HWND, Bitmap**, int, int, int, float, Bitmap**, DWORD) { return 0; }
DWORD ImageFilter::ChannelsRequired() { return 0; }
HWND ImageFilter::DlgHandle() { return dialog_; }
void ImageFilter::MakeDlgInteractive(HWND dialog) { dialog_ = dialog; }
int ImageFilter::IsInteractive() { return dialog_ != nullptr; }
ITrackViewNode* ImageFilter::CreateNode() { return node_; }
ITrackViewNode* ImageFilter::Node() { return node_; }
void ImageFilter::FilterUpdate() {}
