#pragma once

#include "hwprof/setters.h"

namespace vantorel::hwprof {

// The 27 parameters that formats 1 and 2 store in one run.
inline constexpr U64Setter kOlderParamSetters[] = {
    VANTOREL_HWPROF_SETTER(ExtraParam0),    VANTOREL_HWPROF_SETTER(GeneralParam1),
    VANTOREL_HWPROF_SETTER(GeneralParam2),  VANTOREL_HWPROF_SETTER(GeneralParam3),
    VANTOREL_HWPROF_SETTER(GeneralParam4),  VANTOREL_HWPROF_SETTER(GeneralParam5),
    VANTOREL_HWPROF_SETTER(GeneralParam6),  VANTOREL_HWPROF_SETTER(GeneralParam7),
    VANTOREL_HWPROF_SETTER(GeneralParam9),  VANTOREL_HWPROF_SETTER(GeneralParam10),
    VANTOREL_HWPROF_SETTER(GeneralParam11), VANTOREL_HWPROF_SETTER(GeneralParam12),
    VANTOREL_HWPROF_SETTER(GeneralParam13), VANTOREL_HWPROF_SETTER(GeneralParam14),
    VANTOREL_HWPROF_SETTER(GeneralParam15), VANTOREL_HWPROF_SETTER(GeneralParam16),
    VANTOREL_HWPROF_SETTER(ExtraParam1),    VANTOREL_HWPROF_SETTER(ExtraParam2),
    VANTOREL_HWPROF_SETTER(GeneralParam19), VANTOREL_HWPROF_SETTER(GeneralParam20),
    VANTOREL_HWPROF_SETTER(GeneralParam21), VANTOREL_HWPROF_SETTER(GeneralParam22),
    VANTOREL_HWPROF_SETTER(GeneralParam23), VANTOREL_HWPROF_SETTER(GeneralParam24),
    VANTOREL_HWPROF_SETTER(GeneralParam25), VANTOREL_HWPROF_SETTER(ExtraParam3),
    VANTOREL_HWPROF_SETTER(GeneralParam34),
};

}  // namespace vantorel::hwprof
