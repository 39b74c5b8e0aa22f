#pragma once
// The types of registry values, numbered as Windows numbers them: the
// registry functions (registry.h) and the REGEDIT4 text (hive_format.h)
// both speak of them.
#include <cstdint>

namespace kelvo {

enum RegistryValueType : std::uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
};

}  // namespace kelvo
