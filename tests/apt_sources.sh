# Sourced by the scripts that make a clean Debian root with mmdebstrap: `codename` is this machine's
# release and `sources` the package source files it uses, so that each root comes from the same
# mirror as the machine.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [[ -s $file ]]; then sources+=("$file"); fi
done
