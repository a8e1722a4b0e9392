# Warnings for our own targets only; third-party headers are included as system headers, so that
# -Werror (CI's plain build) stops at our own code and never at a library's.
option(LARKMOOR_WERROR "Treat warnings in the project's own sources as errors" OFF)
function(larkmoor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Wno-missing-field-initializers
    # GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    # GCC 12 at -O3 takes `"text" + std::string(...)` for an overlapping memcpy inside libstdc++.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
    $<$<BOOL:${LARKMOOR_WERROR}>:-Werror>)
endfunction()

# A layer library: every .cpp of the folder but main.cpp and the files named after EXCLUDE, public
# headers under include/. Position-independent, since the app's library of the bundle is made of
# the layers.
function(larkmoor_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 layer "" "" EXCLUDE)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(excluded ${layer_EXCLUDE})
    list(REMOVE_ITEM sources ${folder}/${excluded})
  endforeach()
  if(sources)
    set(LARKMOOR_LINK_KIND PUBLIC PARENT_SCOPE)
    add_library(${name} STATIC ${sources})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${name} PUBLIC ${folder}/include PRIVATE ${folder})
    larkmoor_warnings(${name})
  else()
    set(LARKMOOR_LINK_KIND INTERFACE PARENT_SCOPE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${folder}/include)
  endif()
endfunction()
