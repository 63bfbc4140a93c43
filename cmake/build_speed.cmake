# What keeps a cold build of the whole tree short, applied to every target at the end of the
# configuration, so that a folder's CMakeLists.txt only says what it builds.
#
# - Test code (everything below tests/) is compiled without optimisation and with line
#   tables only: a test's own code is not what it measures, and its compile time is mostly
#   the optimiser and debug info of GoogleTest's and Qt's templates. The libraries under test
#   keep the build type's flags.
# - Targets with several sources compile them in batches (unity builds), so that the Qt,
#   GoogleTest and Boost headers are parsed, and their templates instantiated, once a batch.
#   The batch files are written here rather than by CMake, whose own name each source by its
#   absolute path: ours name them relative to the batch file, so that a batch compiles to the
#   same object in every checkout of the tree and other checkouts reuse it from the compiler
#   cache. OSTREL_UNITY_BUILD=OFF compiles each source on its own.
# - Test programs built with the same definitions and options (three or more of them) share
#   one precompiled header of the library headers their sources include: a header image is
#   worth its own compile step only when many objects load it. The web-engine tests have none
#   (their image is far too large to pay).

option(OSTREL_PRECOMPILE_HEADERS "Share precompiled library headers among the test programs" ON)
option(OSTREL_UNITY_BUILD "Compile a target's sources in batches" ON)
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

# The sources of `sources` (those of `target`) that may share a batch: not kept out of one on
# purpose, with no compile settings of their own (a batch has one command line for all), and
# compiled by no other target of their folder (whether a source is compiled at all is a
# setting of the folder, not of the target).
function(ostrel_batchable_sources target sources result)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batchable "")
  foreach(source IN LISTS sources)
    set(own "")
    foreach(property IN ITEMS SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
        COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own ${property})
        break()
      endif()
    endforeach()
    string(SHA1 key "${dir}|${source}")
    get_property(users GLOBAL PROPERTY ostrel_compiled_by_${key})
    list(LENGTH users count)
    if(NOT own AND count EQUAL 1)
      list(APPEND batchable ${source})
    endif()
  endforeach()
  set(${result} ${batchable} PARENT_SCOPE)
endfunction()

# Compiles the sources of `target` in batches of at most OSTREL_UNITY_BATCH, as even in size as
# they can be. Each batch is a generated source that includes its sources by their path
# relative to it, written only when its text changes (so that configuring again rebuilds
# nothing); the batched sources stay listed in the target, for editors, as files it does not
# compile itself. The meta-object code that AUTOMOC generates for the target's headers joins
# the last batch instead of parsing the same Qt headers once more on its own.
function(ostrel_batch_sources target sources)
  ostrel_batchable_sources(${target} "${sources}" sources)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(automoc ${target} AUTOMOC)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(automoc AND NOT multi_config)
    get_target_property(autogen_dir ${target} AUTOGEN_BUILD_DIR)
    if(NOT autogen_dir)
      set(autogen_dir ${binary_dir}/${target}_autogen)
    endif()
    list(APPEND sources ${autogen_dir}/mocs_compilation.cpp)
  endif()
  list(LENGTH sources total)
  if(total LESS 2)
    return()
  endif()
  math(EXPR count "(${total} + ${OSTREL_UNITY_BATCH} - 1) / ${OSTREL_UNITY_BATCH}")
  set(folder ${binary_dir}/${target}_unity)
  set(batches "")
  set(first 0)
  foreach(number RANGE 1 ${count})
    math(EXPR last "${total} * ${number} / ${count}")
    math(EXPR length "${last} - ${first}")
    list(SUBLIST sources ${first} ${length} batch)
    set(first ${last})
    set(text "// Generated at configuration: sources of ${target} compiled as one.\n")
    foreach(source IN LISTS batch)
      file(RELATIVE_PATH relative ${folder} ${source})
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(file ${folder}/unity_${number}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    list(APPEND batches ${file})
  endforeach()
  target_sources(${target} PRIVATE ${batches})
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  # A source batched into another is an included file to the compiler, which then warns of
  # its classes holding types of its anonymous namespace as it would in a header.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

function(ostrel_tune_targets top)
  # The folders' Qt modules, found here too: an imported target is seen only in the folder
  # that found it and below, and a test's group depends on the definitions they give.
  find_package(Qt6 QUIET COMPONENTS Core Gui Widgets DBus Network Svg Test Quick WebChannel WebEngineWidgets)
  ostrel_targets_below(${top} targets)

  # Which targets compile each source, by folder, for the batches.
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    ostrel_target_sources(${target} sources)
    foreach(source IN LISTS sources)
      string(SHA1 key "${dir}|${source}")
      set_property(GLOBAL APPEND PROPERTY ostrel_compiled_by_${key} ${target})
    endforeach()
  endforeach()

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

    if(OSTREL_UNITY_BUILD)
      ostrel_batch_sources(${target} "${sources}")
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
    # A warning given or not does not decide whether a header image fits.
    list(FILTER options EXCLUDE REGEX "-Wno-subobject-linkage")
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
