# Hardened binaries: a stack protector, stack clash and control-flow
# protection, fortified libc calls in optimised builds, position-independent
# executables, and read-only relocations bound at start-up. Sanitizer and
# fuzzing builds instrument memory themselves and are left as they are.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(LUMAPORT_HARDEN "Build hardened binaries" ON)
if(NOT LUMAPORT_HARDEN OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()
# Fortification needs the optimiser; -U first, in case the toolchain sets a level of its own.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
if(NOT APPLE)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
