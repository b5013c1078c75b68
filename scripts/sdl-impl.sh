# Sourced by the run and benchmark scripts: selects the SDL 1.2 implementation
# the program loads. The binary is built once against the classic headers;
# sdl12-compat keeps its library in a folder of its own, so putting that
# folder first on LD_LIBRARY_PATH makes the same binary run on it.
#   use_sdl_impl classic|compat   sets LD_LIBRARY_PATH (exported)
#   sdl_library_of binary         prints the libSDL file the binary would load
sdl_compat_dir() { echo "$(pkg-config --variable=libdir sdl)/sdl12-compat"; }

use_sdl_impl() {
  case "$1" in
    classic) ;;
    compat)
      local dir
      dir=$(sdl_compat_dir)
      [ -e "$dir/libSDL-1.2.so.0" ] || { echo "sdl12-compat is not installed in $dir" >&2; return 1; }
      export LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
      ;;
    *) echo "unknown SDL implementation '$1' (classic or compat)" >&2; return 2 ;;
  esac
}

sdl_library_of() {
  readlink -f "$(ldd "$1" | awk '$1 ~ /^libSDL-1\.2\.so/ { print $3 }')"
}
