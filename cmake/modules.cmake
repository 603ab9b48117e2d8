# zema_module(NAME ENTRY <symbol> [PEI] SOURCES ...)
#
# Image build: compiles the module with its own copy of the support library as freestanding
# PE/COFF objects and links build/firmware/NAME.efi with lld-link.
# Host build: the same sources as a static library zema_NAME for tests, fuzzers and benchmarks.

set(ZEMA_MODULE_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -Wall -Wextra -Werror)
set(ZEMA_IMAGE_FLAGS --target=x86_64-unknown-windows -O2 -fno-stack-protector -mno-stack-arg-probe
    -mno-red-zone -mgeneral-regs-only -fshort-wchar -ffunction-sections -fdata-sections)

find_program(ZEMA_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(ZEMA_FIRMWARE_DIR "${CMAKE_SOURCE_DIR}/build/firmware" CACHE PATH "where the image build puts the firmware images")
# Images that only tests load (fixed layouts the loader tests know).
set(ZEMA_FIXTURE_DIR "${CMAKE_SOURCE_DIR}/build/fixtures" CACHE PATH "where the image build puts the test-only images")

# zema_image(NAME ENTRY <symbol> OUTPUT_DIR <dir> [SUBSYSTEM <kind>] SOURCES ...): one PE32+ image
# from freestanding sources; the image's objects also carry the compiler runtime of support/image.
# SUBSYSTEM is the lld-link name (default efi_boot_service_driver; efi_application for an app).
# The same objects are linked twice: OUTPUT_DIR/NAME.efi without debug information (what ships)
# and OUTPUT_DIR/debug/NAME.efi with DWARF, for gdb and the symboliser.
function(zema_image NAME)
  cmake_parse_arguments(I "" "ENTRY;OUTPUT_DIR;SUBSYSTEM" "SOURCES" ${ARGN})
  if(NOT I_SUBSYSTEM)
    set(I_SUBSYSTEM efi_boot_service_driver)
  endif()
  set(objects ${NAME}_objects)
  add_library(${objects} OBJECT ${I_SOURCES} ${CMAKE_SOURCE_DIR}/support/image/compiler_runtime.cpp)
  target_include_directories(${objects} PRIVATE ${CMAKE_SOURCE_DIR})
  # -g adds sections only: the code and data the shipped link keeps are the same bytes. Linkage
  # names only on abstract routines: gdb then knows each routine by its plain name (break PcdGet32).
  target_compile_options(${objects} PRIVATE ${ZEMA_MODULE_FLAGS} ${ZEMA_IMAGE_FLAGS} -gdwarf
                         "SHELL:-mllvm -dwarf-linkage-names=Abstract")
  target_compile_definitions(${objects} PRIVATE ZEMA_IMAGE_BUILD=1)
  set(out "${I_OUTPUT_DIR}/${NAME}.efi")
  set(debug_out "${I_OUTPUT_DIR}/debug/${NAME}.efi")
  set(link ${ZEMA_LLD_LINK} /nologo /nodefaultlib /subsystem:${I_SUBSYSTEM} /entry:${I_ENTRY} /opt:ref
      /dynamicbase)
  add_custom_command(
    OUTPUT "${out}" "${debug_out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${I_OUTPUT_DIR}/debug"
    COMMAND ${link} /debug:none "/out:${out}" $<TARGET_OBJECTS:${objects}>
    COMMAND ${link} /debug:dwarf "/out:${debug_out}" $<TARGET_OBJECTS:${objects}>
    DEPENDS ${objects} $<TARGET_OBJECTS:${objects}>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking firmware image ${NAME}.efi and its debug copy")
  add_custom_target(${NAME} ALL DEPENDS "${out}" "${debug_out}")
endfunction()

# zema_support_library(NAME SOURCES...): host static library of module sources (paths relative
# to the source folder) compiled with the module flags.
function(zema_support_library NAME)
  set(sources ${ARGN})
  list(TRANSFORM sources PREPEND "${CMAKE_SOURCE_DIR}/")
  add_library(${NAME} STATIC ${sources})
  target_include_directories(${NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${NAME} PRIVATE ${ZEMA_MODULE_FLAGS}
                         -include "${CMAKE_SOURCE_DIR}/support/host_globals_section.h")
  target_compile_definitions(${NAME} PUBLIC ZEMA_HOST_BUILD=1)
endfunction()

function(zema_module NAME)
  cmake_parse_arguments(M "PEI" "ENTRY" "SOURCES" ${ARGN})
  if(M_PEI)
    set(support ${ZEMA_SUPPORT_SOURCES} ${ZEMA_SUPPORT_PEI_SOURCES})
  else()
    set(support ${ZEMA_SUPPORT_SOURCES} ${ZEMA_SUPPORT_DXE_SOURCES})
  endif()
  # Module sources are relative to the module folder, support sources to the source folder.
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(own ${M_SOURCES})
  list(TRANSFORM own PREPEND "${folder}/")
  set(sources ${own} ${support})

  # The firmware volume takes every module (tools/fvtool).
  set_property(GLOBAL APPEND PROPERTY ZEMA_MODULES ${NAME})
  if(ZEMA_TARGET STREQUAL "image")
    list(TRANSFORM sources PREPEND "${CMAKE_SOURCE_DIR}/")
    zema_image(${NAME} ENTRY ${M_ENTRY} OUTPUT_DIR "${ZEMA_FIRMWARE_DIR}" SOURCES ${sources})
  else()
    zema_support_library(zema_${NAME} ${sources})
  endif()
endfunction()

# Adds every folder matched by GLOB that holds a CMakeLists.txt, so that each area brings its
# own build rules without editing a shared list.
function(zema_add_subdirectories glob)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${glob}")
  foreach(dir ${dirs})
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()
