// The class descriptor of a test module: one public class of the "Image
// Filter" category with the given name, super class and class ID, created by
// `create` (nullptr: never created).
#pragma once

#include "host/classdesc.h"

class TestClassDesc : public ClassDesc {
public:
    using CreateFn = void* (*)();

    TestClassDesc(const char* name, SClass_ID superClass, Class_ID id, CreateFn create)
        : name_(name), superClass_(superClass), id_(id), create_(create)
    {
    }
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return create_ ? create_() : nullptr; }
    int BeginCreate(Interface*) override { return 0; }
    int EndCreate(Interface*) override { return 0; }
    const char* ClassName() override { return name_; }
    SClass_ID SuperClassID() override { return superClass_; }
    Class_ID ClassID() override { return id_; }
    const char* Category() override { return "Image Filter"; }
    BOOL OkToCreate(Interface*) override { return TRUE; }
    BOOL HasClassParams() override { return FALSE; }
    void EditClassParams(HWND) override {}
    void ResetClassParams(BOOL) override {}
    int HostQuery() override { return 0; }
    int HostOperation1(ULONG) override { return 0; }
    int HostOperation2(ULONG) override { return 0; }

private:
    const char* name_;
    SClass_ID superClass_;
    Class_ID id_;
    CreateFn create_;
};
