# Host build settings: sanitizers and the libraries of the emulator, tests and benchmarks.
# Warnings are errors on the host as in the modules: a warning left standing hides the next one.
add_compile_options(-Wall -Wextra -Werror)
if(ZEMA_SANITIZE)
  # Coverage instrumentation everywhere, so that the fuzz targets see into module and emulator code.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT ZEMA_FUZZ_ENGINE)
  # With debug information: under ./zema debug a backtrace names the emulator's lines too (DWARF 4,
  # which valgrind reads too).
  add_compile_options(-O2 -g -gdwarf-4)
endif()

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
set(CURSES_NEED_NCURSES TRUE)
set(CURSES_NEED_WIDE TRUE)
find_package(Curses REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
# The shell's prompt: libedit (BSD licence) through its readline interface.
find_path(ZEMA_EDITLINE_INCLUDE editline/readline.h REQUIRED)
find_library(ZEMA_EDITLINE_LIBRARY edit REQUIRED)
include(GoogleTest)
