#pragma once

#include "hwprof/hardware_description.h"

namespace vantorel::hwprof {

using U64Setter = bool (HardwareDescription::*)(uint64_t);
using FlagSetter = bool (HardwareDescription::*)(bool);

// The 27 parameters that formats 1 and 2 store in one run.
inline constexpr U64Setter kOlderParamSetters[] = {
    &HardwareDescription::setExtraParam0,    &HardwareDescription::setGeneralParam1,
    &HardwareDescription::setGeneralParam2,  &HardwareDescription::setGeneralParam3,
    &HardwareDescription::setGeneralParam4,  &HardwareDescription::setGeneralParam5,
    &HardwareDescription::setGeneralParam6,  &HardwareDescription::setGeneralParam7,
    &HardwareDescription::setGeneralParam9,  &HardwareDescription::setGeneralParam10,
    &HardwareDescription::setGeneralParam11, &HardwareDescription::setGeneralParam12,
    &HardwareDescription::setGeneralParam13, &HardwareDescription::setGeneralParam14,
    &HardwareDescription::setGeneralParam15, &HardwareDescription::setGeneralParam16,
    &HardwareDescription::setExtraParam1,    &HardwareDescription::setExtraParam2,
    &HardwareDescription::setGeneralParam19, &HardwareDescription::setGeneralParam20,
    &HardwareDescription::setGeneralParam21, &HardwareDescription::setGeneralParam22,
    &HardwareDescription::setGeneralParam23, &HardwareDescription::setGeneralParam24,
    &HardwareDescription::setGeneralParam25, &HardwareDescription::setExtraParam3,
    &HardwareDescription::setGeneralParam34,
};

}  // namespace vantorel::hwprof
