# Sourced by the scripts that build what ships (build-deps, macos-link): the
# hardening flags for one target, after the OpenSSF compiler options
# hardening guide for C and C++. cmake/Hardening.cmake gives CMake builds the
# same set; the two are changed together.
#
#   hardening_compile_flags TARGET   C and C++ compile flags, one per line
#   hardening_link_flags TARGET      link flags, one per line
#
# TARGET is linux-x86_64, macos-arm64 or macos-x86_64. The Linux set is for
# GCC 12 or later (Debian 12's); the macOS set for the pinned zig's clang.
#
# Left out, and why:
#   -fstrict-flex-arrays=3  curl, OpenSSL and nghttp2 still declare trailing
#                           one-element arrays that they index past, which
#                           FORTIFY would then stop as overflows.
#   -fhardened              GCC 14 and later only; it is the set below.
#   -Wl,-z,nodlopen         only means something for shared objects.
#   On macOS: stack clash protection, which the pinned zig cannot give
#   Mach-O (it refuses -fstack-check and ignores -fstack-clash-protection;
#   Apple's own clang probes large frames through ___chkstk_darwin); RELRO,
#   -z now and noexecstack (ELF notions: Mach-O keeps bound pointers in
#   __DATA_CONST and its stacks are never executable); -fcf-protection on
#   arm64 and -mbranch-protection on x86_64 (the other architecture's).

hardening_compile_flags() {
  # Both toolchains: fortified libc calls, canaries, no optimisation on
  # assumptions that a bug breaks, zeroed locals, unwind tables in C.
  printf '%s\n' -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong \
    -fno-delete-null-pointer-checks -fno-strict-overflow -fno-strict-aliasing \
    -ftrivial-auto-var-init=zero -fexceptions -fPIE
  case "$1" in
    linux-x86_64) printf '%s\n' -fstack-clash-protection -fcf-protection=full ;;
    macos-arm64) printf '%s\n' -mbranch-protection=standard ;;
    macos-x86_64) printf '%s\n' -fcf-protection=full ;;
    *) return 1 ;;
  esac
}

hardening_link_flags() {
  case "$1" in
    linux-x86_64)
      printf '%s\n' -pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed \
        -Wl,--no-copy-dt-needed-entries
      ;;
    macos-*) printf '%s\n' -pie ;;
    *) return 1 ;;
  esac
}
