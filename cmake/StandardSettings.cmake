# Warnings and sanitizers as INTERFACE targets every library and program links.
add_library(qel_warnings INTERFACE)
target_compile_options(qel_warnings INTERFACE -Wall -Wextra)

add_library(qel_sanitizers INTERFACE)
if(QEL_SANITIZE)
  target_compile_options(qel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qel_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

add_library(qel_defaults INTERFACE)
target_link_libraries(qel_defaults INTERFACE qel_warnings qel_sanitizers)
target_include_directories(qel_defaults INTERFACE ${PROJECT_SOURCE_DIR})

# qel_package(<name> SOURCES ... DEPS ...): one static library per package.
function(qel_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_link_libraries(${name} PUBLIC qel_defaults ${P_DEPS})
endfunction()
