// The host's image-filter base class.
#pragma once

#include "host/bitmap.h"
#include "host/scene.h"

class ImageFilterInfo;
class ITrackViewNode;

/// Capability flags answered by ImageFilter::CapabilityFlags.
constexpr DWORD IMAGE_FILTER_MASK = 1;     ///< uses the mask bitmap
constexpr DWORD IMAGE_FILTER_CONTROL = 2;  ///< offers a control dialog
constexpr DWORD IMAGE_FILTER_FILTER = 4;   ///< is a filter (not a compositor)

/// Base of every image filter. The host calls the virtual operations in this
/// order of declaration; a filter overrides the identity answers, RenderFrame
/// and ShowAboutBox, and whatever else it offers.
///
/// The base keeps the bitmaps handed over by SetSource, SetForeground and SetMask
/// (not owned; null until given) and answers Max() with the host's interface.
class HOSTAPI ImageFilter {
public:
    ImageFilter();
    virtual ~ImageFilter();

    virtual const char* DescriptionText() = 0;
    virtual const char* AuthorText() = 0;
    virtual const char* CopyrightText() = 0;
    virtual DWORD VersionNumber() = 0;
    virtual DWORD CapabilityFlags() = 0;
    /// Runs the filter's About box over `parent`; the dialog's end code.
    virtual int ShowAboutBox(HWND parent) = 0;
    /// Runs the filter's control dialog over `parent`; the dialog's end code.
    /// The base has no dialog and answers 0.
    virtual int ShowControl(HWND parent);
    virtual void SetSource(Bitmap* bitmap);
    virtual void SetForeground(Bitmap* bitmap);
    virtual void SetMask(Bitmap* bitmap);
    virtual void SetFilterInfo(ImageFilterInfo* info);
    /// Processes the source bitmap in place; 1 when the frame was processed.
    virtual int RenderFrame(HWND window) = 0;
    /// The host's interface, never null.
    virtual Interface* Max();
    /// Linear interpolation of a to b by f (0..1), rounded; and by i of 0..255.
    virtual int Lerp(int a, int b, float f);
    virtual int Lerp(int a, int b, int i);
    /// Settings persistence; the base stores nothing: 0 bytes, loads and saves succeed.
    virtual DWORD EvaluateConfigure();
    virtual int LoadConfigure(void* buffer);
    virtual int SaveConfigure(void* buffer);
    virtual int CreatePreview(HWND parent, Bitmap** frame, int type, int width, int height, float time, Bitmap** mask,
                              DWORD flags);
    virtual DWORD ChannelsRequired();
    virtual HWND DlgHandle();
    virtual void MakeDlgInteractive(HWND dialog);
    virtual int IsInteractive();
    virtual ITrackViewNode* CreateNode();
    virtual ITrackViewNode* Node();
    virtual void FilterUpdate();

    /// The bitmap last given by SetSource, null when none.
    Bitmap* SourceBitmap() const { return source_; }

    ImageFilter(const ImageFilter&) = delete;
    ImageFilter& operator=(const ImageFilter&) = delete;

private:
    Bitmap* source_;
    Bitmap* foreground_;
    Bitmap* mask_;
    ImageFilterInfo* info_;
    HWND dialog_;
    ITrackViewNode* node_;
};
