# Warnings for our own targets only; third-party headers are included as system headers.
function(larkmoor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Wno-missing-field-initializers
    # GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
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
