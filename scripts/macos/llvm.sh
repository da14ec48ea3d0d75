# Sourced by the scripts that read or join Mach-O files: llvm_tool NAME
# prints the path of llvm's NAME (llvm-lipo, llvm-objdump, llvm-nm), which
# Debian installs with the version in the name; it fails, saying so, when
# there is none (scripts/install-deps macos installs llvm).
llvm_tool() {
  local found
  found=$(compgen -c "$1" | grep -E "^$1(-[0-9]+)?$" | sort -V | tail -n 1)
  [ -n "$found" ] || { echo "no $1 (scripts/install-deps macos installs llvm)" >&2; return 1; }
  echo "$found"
}
