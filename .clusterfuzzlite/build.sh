#!/bin/bash -eu
# Builds every fuzz target for a distributed fuzzing engine (ClusterFuzzLite, OSS-Fuzz), as that
# tooling runs a project's build.sh: with $CC, $CXX, $CFLAGS, $CXXFLAGS (sanitizers and coverage)
# and $LIB_FUZZING_ENGINE, into $OUT. Beside each target go its seed corpus,
# $OUT/<target>_seed_corpus.zip (fuzz/corpus/<name>/ and the folders the build names for it), and,
# in $OUT/zema_firmware/, the firmware images (with their debug copies) and PCD databases the
# targets that boot the machine load. Intermediate builds go to $WORK. It runs in the project's folder (the Dockerfile's
# WORKDIR), from wherever the tooling copied it.
SOURCE="$PWD"
[[ -f "$SOURCE/.clusterfuzzlite/build.sh" ]] || { echo "build.sh: run it in the project's folder" >&2; exit 1; }
: "${WORK:=$SOURCE/build/clusterfuzzlite/work}"
JOBS="${ZEMA_JOBS:-$(nproc)}"
FIRMWARE="$WORK/firmware"
FIXTURES="$WORK/fixtures"
mkdir -p "$OUT" "$WORK"

# The images are freestanding PE32+ code: the sanitizer flags do not apply to them.
env -u CFLAGS -u CXXFLAGS -u LDFLAGS \
  cmake -S "$SOURCE" -B "$WORK/image" -G Ninja -DZEMA_TARGET=image -DCMAKE_CXX_COMPILER="$CXX" \
  -DZEMA_FIRMWARE_DIR="$FIRMWARE" -DZEMA_FIXTURE_DIR="$FIXTURES" >/dev/null
cmake --build "$WORK/image" -j "$JOBS"

# The host build of the emulator and the modules, every part instrumented by the flags given.
cmake -S "$SOURCE" -B "$WORK/fuzz" -G Ninja -DZEMA_TARGET=host -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DZEMA_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DZEMA_FIRMWARE_DIR="$FIRMWARE" -DZEMA_FIXTURE_DIR="$FIXTURES" >/dev/null
cmake --build "$WORK/fuzz" -j "$JOBS" --target zema_fuzz_targets

rm -rf "$OUT/zema_firmware"
mkdir -p "$OUT/zema_firmware/pcd" "$OUT/zema_firmware/debug"
cp "$FIRMWARE"/*.efi "$OUT/zema_firmware/"
# The shipped-image targets take their coverage from the debug copies' line tables.
cp "$FIRMWARE/debug"/*.efi "$OUT/zema_firmware/debug/"
cp "$FIRMWARE/pcd"/*.bin "$OUT/zema_firmware/pcd/"

for target in "$WORK/fuzz/fuzz"/fuzz_*; do
  [[ -f "$target" && -x "$target" ]] || continue
  name="$(basename "$target")"
  cp "$target" "$OUT/$name"
  # The corpus and the seed folders, flat, each file once.
  python3 - "$OUT/${name}_seed_corpus.zip" "$SOURCE/fuzz/corpus/${name#fuzz_}" "$target.seeds" <<'PY'
import hashlib, os, sys, zipfile
out, corpus, seeds = sys.argv[1:4]
folders = [corpus] + [line.strip() for line in open(seeds) if line.strip()]
seen = set()
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
    for folder in folders:
        for root, _, files in os.walk(folder):
            for file in sorted(files):
                data = open(os.path.join(root, file), "rb").read()
                digest = hashlib.sha1(data).hexdigest()
                if digest not in seen:
                    seen.add(digest)
                    archive.writestr(digest, data)
PY
done
