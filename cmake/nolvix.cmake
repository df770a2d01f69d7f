# Helpers shared by every area.

# An engine area: one static library.  Programs link areas whole so that every
# exported class and entry point reaches the executable's export table.
# The folders of its sources are the area's folders in the declared area
# graph that layers_test checks every include against.
function(nolvix_area name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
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
    endif()
    set_property(GLOBAL APPEND PROPERTY NOLVIX_AREA_USES_${name} ${areas})
endfunction()

# Writes the declared area graph (BUILD/area_graph.txt: one "area NAME
# FOLDER..." and one "uses NAME AREA..." line per area) once every area is
# known; layers_test reads it.
function(nolvix_write_area_graph)
    get_property(areas GLOBAL PROPERTY NOLVIX_AREAS)
    set(text "")
    foreach(area ${areas})
        get_property(folders GLOBAL PROPERTY NOLVIX_AREA_FOLDERS_${area})
        get_property(uses GLOBAL PROPERTY NOLVIX_AREA_USES_${area})
        list(JOIN folders " " folders)
        list(JOIN uses " " uses)
        string(APPEND text "area ${area} ${folders}\nuses ${area} ${uses}\n")
    endforeach()
    file(WRITE ${CMAKE_BINARY_DIR}/area_graph.txt "${text}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nolvix_write_area_graph)

# A program of the project.
function(nolvix_program name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
endfunction()

# Links engine areas into a program, whole.
function(nolvix_link_engine target)
    foreach(area ${ARGN})
        target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${area}>")
    endforeach()
endfunction()

# A test executable for one area, registered with CTest as one test.
function(nolvix_test name)
    cmake_parse_arguments(T "" "COST" "SOURCES;AREAS;LIBS" ${ARGN})
    # Every test executable gets its own temporary folder (see test_isolation).
    add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/support/test_isolation.cpp ${T_SOURCES})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
    nolvix_link_engine(${name} ${T_AREAS})
    target_link_libraries(${name} PRIVATE gtest ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
    # COST (seconds measured in the emulated PC) lets a fresh build folder
    # start the longest executables first; later runs use CTest's own times.
    if(T_COST)
        set_tests_properties(${name} PROPERTIES COST ${T_COST})
    endif()
endfunction()
