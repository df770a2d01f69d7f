# Helpers shared by every area.

# The headers given as generator expressions that precompile them for the
# C++ files only (a target may hold C files); the header's closing bracket
# would end the expression.
function(nolvix_cxx_headers out)
    set(headers)
    foreach(header ${ARGN})
        string(REPLACE ">" "$<ANGLE-R>" header ${header})
        list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    set(${out} ${headers} PARENT_SCOPE)
endfunction()

# Precompiled headers: the standard headers most of the engine's files
# include, once per area.  The platform's <windows.h> stays out: only files
# that include the project header may see its macros.  Off by default: the
# areas' files are light, so it gains nothing measurable, and ccache then
# needs pch_defines in CCACHE_SLOPPINESS to cache them.
option(NOLVIX_PCH "Precompile the standard headers of each area" OFF)
set(NOLVIX_PCH_HEADERS <algorithm> <cmath> <cstdint> <cstring> <memory> <new> <string> <vector>)
function(nolvix_precompile target)
    if(NOLVIX_PCH)
        nolvix_cxx_headers(headers ${NOLVIX_PCH_HEADERS} ${ARGN})
        target_precompile_headers(${target} PRIVATE ${headers})
    endif()
endfunction()

# Precompiled headers of the test executables: GoogleTest's and the standard
# ones, about three tenths of the test files' compile time.  On by
# default and in CI.  GCC 12 keeps no "#pragma GCC diagnostic" state in a
# precompiled header, so the C++ library's own silencing of three warnings
# around its string copies (bits/char_traits.h) is lost there, and they fire,
# falsely, wherever a test's strings inline those copies.  The test files
# (not shipped) take the three off while the header is precompiled; the
# engine's files keep them, and NOLVIX_TEST_PCH=OFF gives the test files
# them back.
option(NOLVIX_TEST_PCH "Precompile GoogleTest's and the standard headers of each test executable" ON)
function(nolvix_precompile_tests target)
    if(NOLVIX_TEST_PCH)
        nolvix_cxx_headers(headers <gtest/gtest.h> ${NOLVIX_PCH_HEADERS})
        target_precompile_headers(${target} PRIVATE ${headers})
        target_compile_options(${target} PRIVATE
            "$<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
    endif()
endfunction()

# Unity builds: each area compiled as a few sources that each include a
# batch of its files, which parses the shared headers once a batch.  A file
# whose file-local names meet another file's of its area is compiled on its
# own: cmake/unity_skip.txt lists them (tree-relative, one a line).  The
# list holds the files whose batches did not compile; a file-local overload
# that a batch compiles with the wrong one of is not found so (two files'
# IntAttr, int32_t and int64_t defaults, were), so CI builds without.
option(NOLVIX_UNITY "Compile each area in unity batches" OFF)
set(NOLVIX_UNITY_BATCH 12)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_skip.txt NOLVIX_UNITY_SKIP REGEX "^[^#]")
function(nolvix_unity name)
    if(NOT NOLVIX_UNITY)
        return()
    endif()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NOLVIX_UNITY_BATCH})
    foreach(source ${ARGN})
        if(NOT IS_ABSOLUTE ${source})
            set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        endif()
        file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${source})
        if(path IN_LIST NOLVIX_UNITY_SKIP)
            set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endforeach()
endfunction()

# An engine area: one static library.  Programs link areas whole so that every
# exported class and entry point reaches the executable's export table.
# The folders of its sources are the area's folders in the declared area
# graph that layers_test checks every include against.
function(nolvix_area name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
    nolvix_precompile(${name})
    nolvix_unity(${name} ${ARGN})
    nolvix_declare_area(${name} ${ARGN})
endfunction()

# Enters an area's folders (those of its sources) into the declared area
# graph.
function(nolvix_declare_area name)
    set(folders)
    foreach(source ${ARGN})
        if(NOT IS_ABSOLUTE ${source})
            set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        endif()
        get_filename_component(folder ${source} DIRECTORY)
        file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
        list(APPEND folders ${folder})
    endforeach()
    list(REMOVE_DUPLICATES folders)
    set_property(GLOBAL APPEND PROPERTY NOLVIX_AREAS ${name})
    set_property(GLOBAL PROPERTY NOLVIX_AREA_FOLDERS_${name} ${folders})
endfunction()

# Names the areas an area builds on: the edges of the declared area graph (an
# area may include the headers of the areas it builds on, directly or through
# them, and of no other).  They are linked whole wherever the area is, like
# every engine area, so the link features agree.  With UNLINKED first the
# edges are only declared: the area's programs link those areas themselves.
function(nolvix_area_uses name)
    set(areas ${ARGN})
    list(POP_FRONT areas first)
    if(NOT first STREQUAL "UNLINKED")
        foreach(area ${ARGN})
            target_link_libraries(${name} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${area}>")
        endforeach()
        set(areas ${ARGN})
    else()
        set_property(GLOBAL PROPERTY NOLVIX_AREA_UNLINKED_${name} TRUE)
    endif()
    set_property(GLOBAL APPEND PROPERTY NOLVIX_AREA_USES_${name} ${areas})
endfunction()

# Writes the declared area graph (BUILD/area_graph.txt: one "area NAME
# FOLDER..." and one "uses NAME AREA..." line per area, and "unlinked NAME"
# for an area whose edges are only declared) once every area is known;
# layers_test reads it.
function(nolvix_write_area_graph)
    get_property(areas GLOBAL PROPERTY NOLVIX_AREAS)
    set(text "")
    foreach(area ${areas})
        get_property(folders GLOBAL PROPERTY NOLVIX_AREA_FOLDERS_${area})
        get_property(uses GLOBAL PROPERTY NOLVIX_AREA_USES_${area})
        list(JOIN folders " " folders)
        list(JOIN uses " " uses)
        string(APPEND text "area ${area} ${folders}\nuses ${area} ${uses}\n")
        get_property(unlinked GLOBAL PROPERTY NOLVIX_AREA_UNLINKED_${area})
        if(unlinked)
            string(APPEND text "unlinked ${area}\n")
        endif()
    endforeach()
    file(WRITE ${CMAKE_BINARY_DIR}/area_graph.txt "${text}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nolvix_write_area_graph)

# A program of the project.
function(nolvix_program name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
endfunction()

# Links engine areas into a program, whole.  The program is noted for the
# static registration table (nolvix_link_registration).
function(nolvix_link_engine target)
    foreach(area ${ARGN})
        target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${area}>")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY NOLVIX_ENGINE_PROGRAMS ${target})
    set_property(GLOBAL APPEND PROPERTY NOLVIX_ENGINE_PROGRAM_AREAS_${target} ${ARGN})
endfunction()

# The areas an area builds on, directly or through them, and itself.
function(nolvix_area_closure out)
    set(seen)
    set(todo ${ARGN})
    while(todo)
        list(POP_FRONT todo area)
        if(NOT area IN_LIST seen)
            list(APPEND seen ${area})
            get_property(uses GLOBAL PROPERTY NOLVIX_AREA_USES_${area})
            list(APPEND todo ${uses})
        endif()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The registration table's build for one set of registering areas (in the
# order of registration's area list): the object library
# registration_<area>_<area>..., made when the first program needs it.
function(nolvix_registration_build out)
    set(name registration)
    set(defines)
    foreach(area ${ARGN})
        string(APPEND name "_${area}")
        string(TOUPPER ${area} upper)
        list(APPEND defines NOLVIX_REGISTER_${upper}=1)
    endforeach()
    if(NOT TARGET ${name})
        get_property(source GLOBAL PROPERTY NOLVIX_REGISTRATION_SOURCE)
        add_library(${name} OBJECT ${source})
        target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
        target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
        target_compile_definitions(${name} PRIVATE ${defines})
    endif()
    set(${out} ${name} PARENT_SCOPE)
endfunction()

# Links the static registration table into every engine program whose area
# closure holds any of the registering areas (registration's area list), in
# the build for exactly the registering areas of that closure, so that its
# initialisers run before the program's main and name only classes the
# program links.  A program that must start without them (tests of what
# happens before anything installed the page heap) sets the target property
# NOLVIX_NO_REGISTRATION.
function(nolvix_link_registration)
    get_property(registering GLOBAL PROPERTY NOLVIX_AREA_USES_registration)
    get_property(source GLOBAL PROPERTY NOLVIX_REGISTRATION_SOURCE)
    if(NOT source)
        return()
    endif()
    get_property(programs GLOBAL PROPERTY NOLVIX_ENGINE_PROGRAMS)
    list(REMOVE_DUPLICATES programs)
    foreach(program ${programs})
        get_target_property(opt_out ${program} NOLVIX_NO_REGISTRATION)
        if(opt_out)
            continue()
        endif()
        get_property(areas GLOBAL PROPERTY NOLVIX_ENGINE_PROGRAM_AREAS_${program})
        nolvix_area_closure(closure ${areas})
        set(present)
        foreach(area ${registering})
            if(area IN_LIST closure)
                list(APPEND present ${area})
            endif()
        endforeach()
        if(present)
            nolvix_registration_build(build ${present})
            target_link_libraries(${program} PRIVATE ${build})
        endif()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nolvix_link_registration)

# A test executable for one area, registered with CTest as one test.
#
# SHARDS n registers it as n CTest tests instead (NAME_1 ... NAME_n), each
# running one GoogleTest shard (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) of the
# one executable: one link, one Wine start per shard, and CTest runs the
# shards side by side.  DESKTOP gives a GoogleTest filter of the cases that
# need the shared Wine desktop or other machine-wide state (windows of other
# processes, the machine's registry keys): they run as one more test,
# NAME_desktop, under the RESOURCE_LOCK wine_desktop, and no shard runs them.
function(nolvix_test name)
    cmake_parse_arguments(T "" "COST;SHARDS;DESKTOP" "SOURCES;AREAS;LIBS" ${ARGN})
    # Every test executable gets its own temporary folder (see test_isolation)
    # and the per-case watchdog its main installs (see case_watchdog).
    add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/support/test_isolation.cpp
                   ${CMAKE_SOURCE_DIR}/tests/support/case_watchdog.cpp ${T_SOURCES})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
    nolvix_link_engine(${name} ${T_AREAS})
    target_link_libraries(${name} PRIVATE gtest ${T_LIBS})
    nolvix_precompile_tests(${name})
    if(NOT T_SHARDS)
        set(T_SHARDS 1)
    endif()
    set(filter)
    set(tests)
    if(T_DESKTOP)
        add_test(NAME ${name}_desktop COMMAND ${name} --gtest_color=no "--gtest_filter=${T_DESKTOP}")
        # Run alone: these cases move the cursor, take the focus and inject
        # input, which would land in the windows of tests running beside them.
        set_tests_properties(${name}_desktop PROPERTIES RESOURCE_LOCK wine_desktop RUN_SERIAL TRUE)
        set(filter "--gtest_filter=-${T_DESKTOP}")
        list(APPEND tests ${name}_desktop)
    endif()
    if(T_SHARDS GREATER 1)
        foreach(shard RANGE 1 ${T_SHARDS})
            math(EXPR index "${shard} - 1")
            add_test(NAME ${name}_${shard} COMMAND ${name} --gtest_color=no ${filter})
            set_tests_properties(${name}_${shard} PROPERTIES
                ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
            list(APPEND tests ${name}_${shard})
        endforeach()
    else()
        add_test(NAME ${name} COMMAND ${name} --gtest_color=no ${filter})
        list(APPEND tests ${name})
    endif()
    set_tests_properties(${tests} PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
    # COST (seconds measured in the emulated PC, for the whole executable)
    # lets a fresh build folder start the longest tests first; later runs use
    # CTest's own times.
    if(T_COST)
        list(LENGTH tests count)
        math(EXPR cost "${T_COST} / ${count}")
        set_tests_properties(${tests} PROPERTIES COST ${cost})
    endif()
endfunction()
