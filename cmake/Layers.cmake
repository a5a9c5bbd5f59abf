# The folders of src/, bottom to top (tools/layers.py reads this list too).
# Each folder may include and call only itself and the folders listed before
# it; a new folder is one line here.
set(MARROWFEN_LAYERS
  base
  http1    # HTTP/1 messages as bytes: heads and body framing, no I/O
  admin    # the logs and the statistics
  records  # the server state and the connection as data
  net
  tls
  access
  cache
  anon
  http
  core     # the loop
)

# A folder left out would silently not be built.
file(GLOB MARROWFEN_FOLDERS LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
foreach(folder ${MARROWFEN_FOLDERS})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST MARROWFEN_LAYERS)
    message(FATAL_ERROR "src/${folder}/ is not in MARROWFEN_LAYERS (cmake/Layers.cmake)")
  endif()
endforeach()

# Entry points: compiled into their executables, not into their folder's library.
set(MARROWFEN_ENTRY_POINTS
  ${CMAKE_SOURCE_DIR}/src/core/main.cpp
  ${CMAKE_SOURCE_DIR}/src/access/blocklist_main.cpp
)

# Headers are included from src/ ("http/router.h"). Each folder gets an
# include root of its own under the build directory holding one forwarding
# header per real one, so that a library given only the roots of its own
# and lower folders cannot find a higher folder's header. The forwarder names
# the real file by its absolute path, so diagnostics, __FILE__ and
# clang-tidy's header filter still see src/.
set(MARROWFEN_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
foreach(folder ${MARROWFEN_LAYERS})
  set(root ${MARROWFEN_LAYER_ROOTS}/${folder})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src/${folder}
    ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
  set(wanted "")
  foreach(header ${headers})
    list(APPEND wanted ${root}/${folder}/${header})
    # Written only when the text changes, so a reconfigure rebuilds nothing.
    file(CONFIGURE OUTPUT ${root}/${folder}/${header}
      CONTENT "#include \"${CMAKE_SOURCE_DIR}/src/${folder}/${header}\"\n" @ONLY)
  endforeach()
  # A header moved or removed upstream must not stay reachable.
  file(GLOB_RECURSE present ${root}/*.h)
  foreach(stale ${present})
    if(NOT stale IN_LIST wanted)
      file(REMOVE ${stale})
    endif()
  endforeach()
  set(MARROWFEN_HEADERS_${folder} ${headers})
endforeach()

# One object library per folder, compiled with the roots of itself and the
# folders below it only: an include that goes up fails to compile. Each
# folder also gets layer_check_<folder>, a program of its objects, every
# object of the folders below and a file including each of its headers,
# so that a call upward is an undefined symbol at link time and a header
# including upward fails even when no source of its folder includes it.
set(below "")
set(MARROWFEN_LAYER_LIBRARIES "")
foreach(folder ${MARROWFEN_LAYERS})
  set(roots ${below} ${MARROWFEN_LAYER_ROOTS}/${folder})
  set(MARROWFEN_ROOTS_${folder} ${roots})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(REMOVE_ITEM sources ${MARROWFEN_ENTRY_POINTS})
  set(library marrowfen_${folder})
  if(NOT sources)
    # Headers only: the library still carries the include set.
    add_library(${library} INTERFACE)
    target_include_directories(${library} INTERFACE ${roots})
    target_link_libraries(${library} INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  else()
    add_library(${library} OBJECT ${sources})
    target_include_directories(${library} PUBLIC ${roots})
    target_link_libraries(${library} PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
    list(APPEND MARROWFEN_LAYER_LIBRARIES ${library})
  endif()
  set(MARROWFEN_LIBRARIES_${folder} ${MARROWFEN_LAYER_LIBRARIES})

  set(check ${CMAKE_BINARY_DIR}/layers/layer_check_${folder}.cpp)
  set(text "")
  foreach(header ${MARROWFEN_HEADERS_${folder}})
    string(APPEND text "#include \"${folder}/${header}\"\n")
  endforeach()
  string(APPEND text "int main() { return 0; }\n")
  file(CONFIGURE OUTPUT ${check} CONTENT "${text}" @ONLY)
  add_executable(layer_check_${folder} ${check})
  target_include_directories(layer_check_${folder} PRIVATE ${roots})
  target_link_libraries(layer_check_${folder} PRIVATE ${MARROWFEN_LAYER_LIBRARIES}
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

  list(APPEND below ${MARROWFEN_LAYER_ROOTS}/${folder})
endforeach()

# All of the daemon's code with the whole of src/ in view, for the
# executables' peers: unit tests and fuzz programs.
add_library(marrowfen_lib INTERFACE)
foreach(library ${MARROWFEN_LAYER_LIBRARIES})
  target_sources(marrowfen_lib INTERFACE $<TARGET_OBJECTS:${library}>)
endforeach()
target_include_directories(marrowfen_lib INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(marrowfen_lib INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
