#pragma once

#include <cstdint>

#include "hwprof/hardware_description.h"

namespace vantorel::hwprof {

// Tables of field setters for the readers. Plain function pointers rather
// than pointers to members: sanitizers check indexing into them reliably.
using U32Setter = void (*)(HardwareDescription&, uint32_t);
using U64Setter = void (*)(HardwareDescription&, uint64_t);
using FlagSetter = void (*)(HardwareDescription&, bool);
using TermSetter = void (*)(HardwareDescription&, int, uint64_t);

}  // namespace vantorel::hwprof

#define VANTOREL_HWPROF_SETTER(Name) [](::vantorel::hwprof::HardwareDescription& d, auto v) { d.set##Name(v); }
#define VANTOREL_HWPROF_TERM_SETTER(Name) \
  [](::vantorel::hwprof::HardwareDescription& d, int term, uint64_t v) { d.set##Name##Term(term, v); }

namespace vantorel::hwprof {

// The five ".CSW" values, stored alike by formats 3 to 5.
inline constexpr U32Setter kCswSetters[] = {VANTOREL_HWPROF_SETTER(CswValue0), VANTOREL_HWPROF_SETTER(CswValue1),
                                            VANTOREL_HWPROF_SETTER(CswValue2), VANTOREL_HWPROF_SETTER(CswValue3),
                                            VANTOREL_HWPROF_SETTER(CswValue4)};

}  // namespace vantorel::hwprof
