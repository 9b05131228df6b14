// The host's class registration types: class identifiers and class descriptors.
#pragma once

#include "host/hostapi.h"

class Interface;

/// Super class identifier: the family of plug-in classes a class belongs to.
typedef ULONG SClass_ID;
/// The super class of image filters.
constexpr SClass_ID FLT_CLASS_ID = 0xE00;

/// A class identifier: two 32-bit words, compared as a pair.
class Class_ID {
public:
    Class_ID() : a_(0), b_(0) {}
    Class_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
    ULONG PartA() const { return a_; }
    ULONG PartB() const { return b_; }
    bool operator==(const Class_ID& o) const { return a_ == o.a_ && b_ == o.b_; }

private:
    ULONG a_;
    ULONG b_;
};

/// What the host asks of a plug-in class, in this order of declaration.
/// Descriptors are owned by their module and live as long as it is loaded.
class ClassDesc {
public:
    virtual int IsPublic() = 0;
    /// A new instance, allocated with the module's global allocator and deleted by
    /// the host through its virtual destructor; null when it cannot be made.
    virtual void* Create(BOOL loading) = 0;
    virtual int BeginCreate(Interface* ip) = 0;
    virtual int EndCreate(Interface* ip) = 0;
    virtual const char* ClassName() = 0;
    virtual SClass_ID SuperClassID() = 0;
    virtual Class_ID ClassID() = 0;
    virtual const char* Category() = 0;
    virtual BOOL OkToCreate(Interface* ip) = 0;
    virtual BOOL HasClassParams() = 0;
    virtual void EditClassParams(HWND parent) = 0;
    virtual void ResetClassParams(BOOL fileReset) = 0;
    /// Hooks reserved for later host releases; a release-2 class answers 0.
    virtual int HostQuery() = 0;
    virtual int HostOperation1(ULONG arg) = 0;
    virtual int HostOperation2(ULONG arg) = 0;

protected:
    ~ClassDesc() = default;
};

/// The host plug-in interface version a release-2 module reports from LibVersion.
constexpr ULONG VERSION_3DSMAX = 0x07D00500;
