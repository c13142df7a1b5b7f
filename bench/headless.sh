# Sourced by the benchmarks that run the built program on the webcam stand-in. No display and no
# sound server are needed: Qt draws offscreen, and the beep goes to ALSA's null device, which still
# takes its 100 ms. `$work`, the benchmark's scratch folder, must be set.
mkdir -p "$work/config/alsa"
echo 'pcm.!default { type null }' >"$work/config/alsa/asoundrc"
export XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen
unset ALSA_CONFIG_PATH
