// Test names for parameterised cases that carry a `label`.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

/// The case's label with every character that a test name cannot hold made '_'.
struct LabelAsName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        std::string name = info.param.label;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    }
};
