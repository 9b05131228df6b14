// The host's scene interface: time, nodes and the application interface.
#pragma once

#include "host/geom.h"

/// Animation time in ticks; the host runs at kTicksPerSecond ticks a second.
typedef int TimeValue;
constexpr TimeValue kTicksPerSecond = 4800;

/// Validity interval of an evaluated value, [start, end] in ticks.
class Interval {
public:
    TimeValue start;
    TimeValue end;
};

/// A node of the host's scene.
class INode {
public:
    /// The node's name: host-owned and zero-terminated, valid while the node lives.
    virtual const char* NodeName() = 0;
    /// The node's world transform at time t, by value; its translation row is the
    /// node's position in world space. `valid`, when not null, is narrowed to the
    /// interval over which the answer holds.
    virtual Matrix3 NodeWorldTransform(TimeValue t, Interval* valid) = 0;

protected:
    ~INode() = default;
};

/// A list of nodes the host hands to a plug-in; the host owns the list and the
/// nodes, which are valid only during the call that passes them.
class INodeTab {
public:
    INodeTab(INode* const* nodes, int count) : nodes_(nodes), count_(nodes ? count : 0) {}
    int Count() const { return count_; }
    /// Entry i, 0 <= i < Count().
    INode* operator[](int i) const { return nodes_[i]; }

private:
    INode* const* nodes_;
    int count_;
};

/// How the host's select-by-name dialog asks a plug-in how to run and hands it
/// the choice. The host calls these in this order of declaration; the object is
/// the plug-in's, and it has no virtual destructor: the plug-in deletes it as its
/// own class.
class SelectByNameCallback {
public:
    /// The dialog's title.
    virtual const char* DialogTitle() = 0;
    /// The text of the button that confirms the choice.
    virtual const char* ButtonText() = 0;
    /// Nonzero: at most one node may be chosen.
    virtual BOOL SingleSelect() = 0;
    /// Nonzero: only nodes that Filter accepts are listed.
    virtual BOOL UseFilter() = 0;
    /// Nonzero when `node` may be listed; asked only when UseFilter answers nonzero.
    virtual int Filter(INode* node) = 0;
    /// Nonzero: the chosen nodes are handed to Proc before the dialog returns.
    virtual BOOL UseProc() = 0;
    /// Takes the chosen nodes (the list may be empty).
    virtual void Proc(INodeTab& nodes) = 0;
    /// Nonzero: the callback decides which nodes start highlighted (DoHilite).
    virtual BOOL DoCustomHilite() = 0;
    /// Nonzero when `node` starts highlighted; asked only when DoCustomHilite
    /// answers nonzero.
    virtual BOOL DoHilite(INode* node) = 0;
    /// Nonzero: hidden and frozen nodes are listed too.
    virtual BOOL ShowHiddenAndFrozen() = 0;
};

/// The host application's interface, as a plug-in sees it.
class Interface {
public:
    /// The scene node of that name, or null when the scene has none.
    virtual INode* FindNodeByName(const char* name) = 0;
    /// Modal select-by-name dialog over the active window, driving `callback`
    /// (not owned); the chosen nodes go to its Proc before this returns. Nonzero
    /// when the user confirmed, 0 when the user cancelled or the dialog could not
    /// be shown.
    virtual int SelectByNameDialog(SelectByNameCallback* callback) = 0;

protected:
    ~Interface() = default;
};
