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
