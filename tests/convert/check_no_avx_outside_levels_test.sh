#!/usr/bin/env bash
# Runs check_no_avx_outside_levels.sh on small libraries assembled here, each
# with a level kernel (ns::avx2::kernel) and a function outside the levels
# (plain), and compares its verdict with the expected one.
#   check_no_avx_outside_levels_test.sh <c++ compiler>
set -euo pipefail
cxx=$1
check=$(dirname "$0")/check_no_avx_outside_levels.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# clang's function sanitizer opens a function with a jump over eight bytes of
# type data, which decode as a VEX instruction when read as code.
typedata='jmp 1f
  .byte 0x76, 0x32, 0x60, 0xc4, 0x41, 0x00
1:'
vector='vaddps %ymm0, %ymm0, %ymm0'

# name | expected status | body of ns::avx2::kernel | body of plain
cases=(
  "scalar code outside the levels|0|$vector|push %rbp
  pop %rbp"
  "vector instruction outside the levels|1|$vector|$vector"
  "opmask instruction outside the levels|1|$vector|kmovw %k1, %eax"
  "bit-manipulation instruction outside the levels|1|$vector|shlx %rax, %rbx, %rcx"
  "no vector instruction in the levels|1|nop|nop"
  "type data in a function's code|1|$vector|$typedata
  push %rbp
  pop %rbp"
)

status=0
for entry in "${cases[@]}"; do
  IFS='|' read -r -d '' name expected kernel plain <<<"$entry" || true
  cat >"$dir/fixture.s" <<EOF
  .text
  .globl _ZN2ns4avx26kernelEv
  .type _ZN2ns4avx26kernelEv, @function
_ZN2ns4avx26kernelEv:
  $kernel
  ret
  .size _ZN2ns4avx26kernelEv, .-_ZN2ns4avx26kernelEv
  .globl _Z5plainv
  .type _Z5plainv, @function
_Z5plainv:
  $plain
  ret
  .size _Z5plainv, .-_Z5plainv
  .globl _Z5afterv
  .type _Z5afterv, @function
_Z5afterv:
  ret
  .size _Z5afterv, .-_Z5afterv
  .section .note.GNU-stack,"",@progbits
EOF
  "$cxx" -shared -nostdlib -x assembler "$dir/fixture.s" -o "$dir/fixture.so"
  actual=0
  "$check" "$dir/fixture.so" >"$dir/out.txt" 2>&1 || actual=$?
  if [[ $actual != "$expected" ]]; then
    echo "$name: the check exited $actual, expected $expected:"
    cat "$dir/out.txt"
    status=1
  fi
done
exit $status
