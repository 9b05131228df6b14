// The object picker: the host's select-by-name dialog, run by the control
// dialog's Browse button, names the node that anchors the text.
#pragma once

#include <cstddef>

#include "host/scene.h"

class TextOverlayFilter;

/// Answers the host's select-by-name questions for one Browse and puts the
/// chosen node's name into its owner's nodeName.
class ObjectPickCallback final : public SelectByNameCallback {
public:
    /// A new callback for `owner` (not owned), from the module's ordinary
    /// allocator; null when the memory cannot be had. Give it back with Release.
    static ObjectPickCallback* Create(TextOverlayFilter* owner);
    /// Gives back a callback made by Create; null does nothing.
    static void Release(ObjectPickCallback* callback);

    const char* DialogTitle() override;  ///< "Select Object"
    const char* ButtonText() override;   ///< "Ok"
    BOOL SingleSelect() override;        ///< 1
    BOOL UseFilter() override;           ///< 0
    int Filter(INode* node) override;    ///< 1
    BOOL UseProc() override;             ///< 1
    /// Copies the first chosen node's name into the owner's nodeName. Nothing
    /// changes without an owner, without a chosen node, or for a name that does
    /// not fit the field (260 bytes or more with its terminator): a cut name
    /// would name another node, or none.
    void Proc(INodeTab& nodes) override;
    BOOL DoCustomHilite() override;       ///< 0
    BOOL DoHilite(INode* node) override;  ///< 0
    BOOL ShowHiddenAndFrozen() override;  ///< 0

    TextOverlayFilter* const owner;

private:
    explicit ObjectPickCallback(TextOverlayFilter* filter) : owner(filter) {}
    static void* operator new(size_t bytes, void* place) noexcept { return (void)bytes, place; }
    static void operator delete(void*, void*) noexcept {}
    static void operator delete(void*) noexcept {}
};
