#!/usr/bin/env bash
# Fails when a function of the shared library outside a namespace named avx2
# or avx512 holds a VEX or EVEX instruction (a vector instruction of AVX or
# later, an opmask instruction, or a VEX-encoded bit-manipulation one): such
# code would reach a processor without those extensions and die there.
set -euo pipefail
lib=$1
objdump -dC --no-show-raw-insn "$lib" | awk '
  /^[0-9a-f]+ <.*>:$/ {
    name = substr($0, index($0, "<") + 1)
    name = substr(name, 1, length(name) - 2)
    qualified = name
    # A vector return type ("long long __vector(4) ns::f(...)") holds a parenthesis of its own.
    gsub(/__vector\([0-9]+\)/, "__vector", qualified)
    # So does an anonymous namespace.
    gsub(/\(anonymous namespace\)/, "anonymous", qualified)
    paren = index(qualified, "(")
    if (paren > 0) qualified = substr(qualified, 1, paren - 1)
    allowed = (qualified ~ /(^|::| )avx2::/ || qualified ~ /(^|::| )avx512::/)
    first = 1
    next
  }
  NF >= 2 {
    m = $2
    # A function that opens with a jump over its own first eight bytes holds
    # data there (clang'"'"'s function sanitizer puts type data so), which is
    # decoded as instructions: what follows cannot be told apart from code.
    if (first && m == "jmp" && $0 ~ /\+0x8>$/) {
      target = substr($0, index($0, "<") + 1)
      if (substr(target, 1, length(target) - 5) == name) dataInCode = 1
    }
    first = 0
    vex = (m ~ /^v/ && m !~ /^(verr|verw|vmcall|vmlaunch|vmresume|vmxoff|vmxon|vmread|vmwrite|vmptrld|vmptrst|vmclear|vmfunc|vmrun|vmload|vmsave|vmmcall)$/ ||
           m ~ /^k(add|and|andn|mov|not|or|ortest|shiftl|shiftr|test|unpck|xnor|xor)[bwdq]?[bwdq]?$/ ||
           m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)$/)
    if (vex && allowed) levelCode = 1
    if (vex && !allowed) {
      if (!(name in reported)) { print "VEX/EVEX instruction outside the level namespaces: " name; reported[name] = 1; bad = 1 }
    }
  }
  END {
    if (dataInCode) { print "functions open with data in their code (built with -fsanitize=function?): the check cannot read them"; bad = 1 }
    # The level kernels themselves must show up, or the check is looking at nothing.
    if (!levelCode) { print "no VEX instruction found in the level namespaces"; bad = 1 }
    exit bad
  }
'
