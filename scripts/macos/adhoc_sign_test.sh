#!/usr/bin/env bash
# Checks scripts/macos/adhoc-sign on real output of the pinned zig: that its
# signature is the one zig's linker gives arm64 programs, that it signs
# x86_64 programs reproducibly and verifiably, that verification catches a
# changed byte and reads universal files, and that universal files are not
# signed. Nothing is run: no Mac is at hand.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sign=$here/adhoc-sign
# shellcheck source=scripts/macos/zig.sh
. "$here/zig.sh"
zig=$(ensure_zig)
cache=${VEXLOR_DEPS_CACHE:-$HOME/.cache/vexlor-deps}
export ZIG_GLOBAL_CACHE_DIR="$cache/zig-cache" ZIG_LOCAL_CACHE_DIR="$cache/zig-cache"
# shellcheck source=scripts/macos/llvm.sh
. "$here/llvm.sh"
objdump=$(llvm_tool llvm-objdump)
lipo=$(llvm_tool llvm-lipo)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "adhoc_sign_test: $*" >&2
  exit 1
}
link() { # target output [flags...]
  mkdir -p "$(dirname "$2")"
  "$zig" cc -target "$1" -O2 -g0 prog.c -o "$2" -Wl,-S "${@:3}"
}
printf '#include <stdio.h>\nint main(int argc, char **argv) { puts(argv[argc - 1]); }\n' > prog.c
link aarch64-macos.11.0 arm/prog
# zig leaves 8 bytes of header padding on x86_64; the load command needs 16.
link x86_64-macos.11.0 tight/prog
link x86_64-macos.11.0 x86/prog -Wl,-headerpad,0x100

# 1. zig's own arm64 signature comes out byte for byte.
mkdir again && cp arm/prog again/prog
"$sign" again/prog > /dev/null
cmp arm/prog again/prog || fail "re-signing zig's arm64 output changed it"

# 2. x86_64: refused without room, signed and verified with it, and the load
# commands still read cleanly with __LINKEDIT reaching the end of the file.
if "$sign" tight/prog 2> err; then fail "signed a file without header padding"; fi
grep -q 'header padding' err || fail "unclear refusal: $(cat err)"
mkdir a b && cp x86/prog a/prog && cp x86/prog b/prog
"$sign" a/prog > /dev/null
"$sign" --verify a/prog | grep -q '^a/prog \[x86_64\]: prog, [0-9]* pages, OK$' ||
  fail "x86_64 does not verify"
"$objdump" --macho --private-headers a/prog > headers 2> err
[ ! -s err ] || fail "llvm-objdump complains: $(cat err)"
[ "$(grep -c 'cmd LC_CODE_SIGNATURE' headers)" = 1 ] || fail "not one LC_CODE_SIGNATURE"
end=$(awk '/segname __LINKEDIT/ { l = 1 }
  l && $1 == "fileoff" { o = $2 } l && $1 == "filesize" { print o + $2; exit }' headers)
[ "$end" = "$(stat -c %s a/prog)" ] || fail "__LINKEDIT ends at $end, not at the end of the file"

# 3. Same bytes when signed twice, and when signed in another folder.
"$sign" b/prog > /dev/null
cmp a/prog b/prog || fail "signing in two folders differs"
"$sign" b/prog > /dev/null
cmp a/prog b/prog || fail "signing twice differs"

# 4. One changed byte of code is caught.
cp a/prog flipped
text=$(awk '/sectname __text/ { t = 1 } t && $1 == "offset" { print $2; exit }' headers)
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1)[0]
f.seek(int(sys.argv[2])); f.write(bytes([b ^ 0xff]))' flipped "$text"
if "$sign" --verify flipped 2> err; then fail "a flipped code byte verified"; fi
grep -q 'does not match its hash' err || fail "unclear mismatch: $(cat err)"

# 5. and 6. A universal file of the two signed slices verifies, and is not
# signed as a whole.
"$lipo" -create arm/prog a/prog -output universal
[ "$("$sign" --verify universal | grep -c ', OK$')" = 2 ] || fail "universal file does not verify"
cp universal universal.before
if "$sign" universal 2> err; then fail "signed a universal file"; fi
grep -q 'universal' err || fail "unclear refusal: $(cat err)"
cmp universal universal.before || fail "a refused file was changed"
echo "adhoc_sign_test: all passed"
