#include "ui/object_picker.h"

#include <cstdlib>
#include <cstring>

#include "filter/text_overlay_filter.h"

ObjectPickCallback* ObjectPickCallback::Create(TextOverlayFilter* owner)
{
    void* memory = std::malloc(sizeof(ObjectPickCallback));
    return memory ? new (memory) ObjectPickCallback(owner) : nullptr;
}

void ObjectPickCallback::Release(ObjectPickCallback* callback)
{
    if (!callback)
        return;
    callback->~ObjectPickCallback();
    std::free(callback);
}

const char* ObjectPickCallback::DialogTitle() { return "Select Object"; }
const char* ObjectPickCallback::ButtonText() { return "Ok"; }
BOOL ObjectPickCallback::SingleSelect() { return 1; }
BOOL ObjectPickCallback::UseFilter() { return 0; }
int ObjectPickCallback::Filter(INode*) { return 1; }
BOOL ObjectPickCallback::UseProc() { return 1; }
BOOL ObjectPickCallback::DoCustomHilite() { return 0; }
BOOL ObjectPickCallback::DoHilite(INode*) { return 0; }
BOOL ObjectPickCallback::ShowHiddenAndFrozen() { return 0; }

void ObjectPickCallback::Proc(INodeTab& nodes)
{
    if (!owner || nodes.Count() == 0 || !nodes[0])
        return;
    const char* name = nodes[0]->NodeName();
    if (!name)
        return;
    const size_t length = strnlen(name, kNodeNameBytes);
    if (length >= size_t(kNodeNameBytes))
        return;
    std::memcpy(owner->settings.nodeName, name, length + 1);
}
