# What keeps a cold build of the whole tree short, applied to every target at the end of the
# configuration, so that a folder's CMakeLists.txt only says what it builds.
#
# - Test code (everything below tests/) is compiled without optimisation and with line
#   tables only: a test's own code is not what it measures, and its compile time is mostly
#   the optimiser and debug info of GoogleTest's and Qt's templates. The libraries under test
#   keep the build type's flags.
# - With OSTREL_UNITY_BUILD, targets with several sources compile them in batches (unity
#   builds), so that the Qt, GoogleTest and Boost headers are parsed, and their templates
#   instantiated, once a batch: about half the compile work of a cold build. It is off by
#   default because CMake's batch files include each source by its absolute path, so their
#   objects miss the compiler cache in any other checkout of the tree.
# - Test programs built with the same definitions and options (three or more of them) share
#   one precompiled header of the library headers their sources include: a header image is
#   worth its own compile step only when many objects load it. The web-engine tests have none
#   (their image is far too large to pay).

option(OSTREL_PRECOMPILE_HEADERS "Share precompiled library headers among the test programs" ON)
option(OSTREL_UNITY_BUILD "Compile a target's sources in batches" OFF)
set(OSTREL_UNITY_BATCH 8 CACHE STRING "Sources in one batch of a unity build")

# Every build-system target made in `dir` and the folders below it.
function(ostrel_targets_below dir result)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    ostrel_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${result} ${targets} PARENT_SCOPE)
endfunction()

# The library headers worth precompiling: Qt's, GoogleTest's and Boost's.
set(OSTREL_PCH_HEADER_REGEX "^(Q[A-Za-z]+|Qt[A-Za-z]+/[A-Za-z_.]+|gtest/gtest\\.h|gmock/gmock\\.h|boost/[A-Za-z0-9_/.]+)$")

# The heavy headers that `sources` (absolute paths) include, one entry for each include line,
# so that a header's count in the list is the number of sources including it.
function(ostrel_heavy_headers sources result)
  set(found "")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" header "${line}")
      if(header MATCHES "${OSTREL_PCH_HEADER_REGEX}")
        list(APPEND found ${header})
      endif()
    endforeach()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# The compile definitions and options that `target` gets from the targets it links, directly
# or through others (a static library's private links, $<LINK_ONLY:…>, give none).
function(ostrel_linked_flags target result)
  set(flags "")
  set(visited "")
  get_target_property(pending ${target} LINK_LIBRARIES)
  if(NOT pending)
    set(pending "")
  endif()
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST visited OR NOT TARGET "${item}")
      continue()
    endif()
    list(APPEND visited ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    foreach(property IN ITEMS INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
      get_target_property(own ${item} ${property})
      if(own)
        list(APPEND flags ${own})
      endif()
    endforeach()
    get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(FILTER next EXCLUDE REGEX "^\\$<LINK_ONLY:")
      list(APPEND pending ${next})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES flags)
  list(SORT flags)
  set(${result} ${flags} PARENT_SCOPE)
endfunction()

# The C++ sources of `target` that exist in the source tree (generated ones are left out).
function(ostrel_target_sources target result)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(listed ${target} SOURCES)
  set(sources "")
  foreach(source IN LISTS listed)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    if(EXISTS ${source})
      list(APPEND sources ${source})
    endif()
  endforeach()
  set(${result} ${sources} PARENT_SCOPE)
endfunction()

function(ostrel_tune_targets top)
  # The folders' Qt modules, found here too: an imported target is seen only in the folder
  # that found it and below, and a test's group depends on the definitions they give.
  find_package(Qt6 QUIET COMPONENTS Core Gui Widgets DBus Network Svg Test Quick WebChannel WebEngineWidgets)
  ostrel_targets_below(${top} targets)
  set(groups "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    ostrel_target_sources(${target} sources)
    if(NOT sources)
      continue()
    endif()

    # Only where two or more sources share a batch: a batch names its sources by absolute path,
    # so its object misses the compiler cache in another checkout, and a lone source gains
    # nothing from it.
    set(batchable 0)
    foreach(source IN LISTS sources)
      get_source_file_property(skip ${source} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT skip)
        math(EXPR batchable "${batchable} + 1")
      endif()
    endforeach()
    if(OSTREL_UNITY_BUILD AND batchable GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_BATCH})
      # A source batched into another is an included file to the compiler, which then warns
      # of its classes holding types of its anonymous namespace as it would in a header.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()

    get_target_property(dir ${target} SOURCE_DIR)
    string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/tests/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0 -g1>)

    # Test programs join a precompiled-header group by what decides whether a header image
    # fits them: the compiler takes one only where every definition on the command line is
    # the same as where it was made, so the definitions and options their libraries give
    # them (which Qt modules, GoogleTest's threads, -fPIC), and their own.
    if(NOT OSTREL_PRECOMPILE_HEADERS OR NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    ostrel_linked_flags(${target} linked)
    if("QT_WEBENGINECORE_LIB" IN_LIST linked)
      continue()
    endif()
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    string(SHA1 key "${linked}|${definitions}|${options}|${pic}")
    string(SUBSTRING ${key} 0 12 key)
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      set(members_${key} "")
      set(headers_${key} "")
    endif()
    list(APPEND members_${key} ${target})
    ostrel_heavy_headers("${sources}" found)
    list(APPEND headers_${key} ${found})
  endforeach()

  foreach(key IN LISTS groups)
    set(members ${members_${key}})
    list(LENGTH members count)
    if(count LESS 3)
      continue()
    endif()
    # The headers that at least two of the group's sources include, in the order first seen.
    set(shared "")
    set(seen "")
    foreach(header IN LISTS headers_${key})
      if(header IN_LIST seen)
        if(NOT header IN_LIST shared)
          list(APPEND shared ${header})
        endif()
      else()
        list(APPEND seen ${header})
      endif()
    endforeach()
    if(NOT shared)
      continue()
    endif()
    list(POP_FRONT members owner)
    list(TRANSFORM shared REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:<\\1>>")
    target_precompile_headers(${owner} PRIVATE ${shared})
    foreach(member IN LISTS members)
      target_precompile_headers(${member} REUSE_FROM ${owner})
    endforeach()
  endforeach()
endfunction()
