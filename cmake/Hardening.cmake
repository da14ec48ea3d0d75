# The hardening and reproducibility options of the shipping builds (the
# release and static presets turn both on; a packager's plain configure
# keeps its own flags). scripts/hardening.sh gives the libraries of
# scripts/build-deps and the macOS programs of scripts/macos-link the same
# set; the two are changed together.
#
# VEXLOR_HARDENING: the OpenSSF compiler options hardening guide's
# recommendations for C++ that this compiler and linker accept: fortified
# libc calls, bounds-checked standard containers, stack canaries and probes,
# control-flow protection of the target's kind, no optimisation on
# assumptions that a bug breaks, zeroed locals, PIE, full RELRO and a
# non-executable stack. A flag the toolchain refuses is left out, so that
# any supported compiler builds; the CI checks what the shipped programs
# carry.
#
# VEXLOR_REPRODUCIBLE: the source and build folders are mapped away, so
# that the programs are the same bytes wherever the tree was built.

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

function(vexlor_add_compile_flags_if_supported)
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "VEXLOR_HAS${flag}" var)
    check_cxx_compiler_flag("${flag}" ${var})
    if(${var})
      add_compile_options("${flag}")
    endif()
  endforeach()
endfunction()

function(vexlor_add_link_flags_if_supported)
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "VEXLOR_LINKS${flag}" var)
    check_linker_flag(CXX "${flag}" ${var})
    if(${var})
      add_link_options("${flag}")
    endif()
  endforeach()
endfunction()

if(VEXLOR_HARDENING)
  # FORTIFY needs the optimiser: glibc warns, and checks nothing, without
  # it. It is undefined first, as a compiler may define a level of its own;
  # both go as options, which keep their order (definitions come first).
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  # Bounds checks in the standard library: libstdc++'s assertions, libc++'s
  # fast hardening mode (libc++ 18 and later; older ones ignore it).
  add_compile_definitions(_GLIBCXX_ASSERTIONS _LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST)
  vexlor_add_compile_flags_if_supported(
    -fstack-protector-strong -fno-delete-null-pointer-checks -fno-strict-overflow
    -fno-strict-aliasing -ftrivial-auto-var-init=zero)
  if(NOT APPLE)
    # Darwin's clang probes large frames itself and refuses this.
    vexlor_add_compile_flags_if_supported(-fstack-clash-protection)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    vexlor_add_compile_flags_if_supported(-fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    vexlor_add_compile_flags_if_supported(-mbranch-protection=standard)
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES CXX)
  if(NOT APPLE)
    vexlor_add_link_flags_if_supported(
      -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed
      -Wl,--no-copy-dt-needed-entries)
  endif()
endif()

if(VEXLOR_REPRODUCIBLE)
  vexlor_add_compile_flags_if_supported(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
endif()
