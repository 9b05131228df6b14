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

class SelectByNameCallback;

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

/// The host application's interface, as a plug-in sees it.
class Interface {
public:
    /// The scene node of that name, or null when the scene has none.
    virtual INode* FindNodeByName(const char* name) = 0;
    /// Modal select-by-name dialog driving `callback`; nonzero when the user confirmed.
    virtual int SelectByNameDialog(SelectByNameCallback* callback) = 0;

protected:
    ~Interface() = default;
};
