# The JavaScript engine of the server script: the distribution's single-file source, built here
# because two of its options are off in the packaged configuration. The execution time-out
# check lets the host end a script that runs too long or is asked to stop; it calls
# vtx_duktape_exec_timeout_check (server/tasks/script_host.cpp) with the heap's user data.
# The engine is built as C++ with C++ exceptions, so that an engine error unwinds our native
# functions with their destructors instead of jumping over them.
set(VTX_DUKTAPE_SOURCE_DIR "/usr/share/duktape" CACHE PATH "Folder of duktape.c, duktape.h and duk_config.h")
set(vtx_duktape_dir "${CMAKE_BINARY_DIR}/duktape")

foreach(file IN ITEMS duktape.c duktape.h duk_config.h)
  if(NOT EXISTS "${VTX_DUKTAPE_SOURCE_DIR}/${file}")
    message(FATAL_ERROR "${VTX_DUKTAPE_SOURCE_DIR}/${file} is missing (package duktape-dev)")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${VTX_DUKTAPE_SOURCE_DIR}/duk_config.h" "${CMAKE_CURRENT_LIST_FILE}")

set(vtx_duktape_overrides [=[
/* Options of the Morva Backup build. */
#define DUK_USE_INTERRUPT_COUNTER
#if defined(__cplusplus)
extern "C" int vtx_duktape_exec_timeout_check(void *udata);
#else
int vtx_duktape_exec_timeout_check(void *udata);
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) (vtx_duktape_exec_timeout_check((udata)) != 0)
#define DUK_USE_CPP_EXCEPTIONS
]=])
file(READ "${VTX_DUKTAPE_SOURCE_DIR}/duk_config.h" vtx_duktape_config)
set(vtx_duktape_marker "/* __OVERRIDE_DEFINES__ */")
string(FIND "${vtx_duktape_config}" "${vtx_duktape_marker}" vtx_duktape_marker_at)
if(vtx_duktape_marker_at EQUAL -1)
  message(FATAL_ERROR "${VTX_DUKTAPE_SOURCE_DIR}/duk_config.h has no ${vtx_duktape_marker} line")
endif()
string(REPLACE "${vtx_duktape_marker}" "${vtx_duktape_marker}\n${vtx_duktape_overrides}"
       vtx_duktape_config "${vtx_duktape_config}")
# Written through configure_file so that an unchanged configuration does not rebuild the engine.
file(WRITE "${vtx_duktape_dir}/duk_config.h.in" "${vtx_duktape_config}")
configure_file("${vtx_duktape_dir}/duk_config.h.in" "${vtx_duktape_dir}/duk_config.h" COPYONLY)
configure_file("${VTX_DUKTAPE_SOURCE_DIR}/duktape.h" "${vtx_duktape_dir}/duktape.h" COPYONLY)
configure_file("${VTX_DUKTAPE_SOURCE_DIR}/duktape.c" "${vtx_duktape_dir}/duktape.cpp" COPYONLY)

if(VTX_FUZZ)
  add_library(vtx_duktape STATIC EXCLUDE_FROM_ALL "${vtx_duktape_dir}/duktape.cpp")
else()
  add_library(vtx_duktape STATIC "${vtx_duktape_dir}/duktape.cpp")
endif()
target_include_directories(vtx_duktape SYSTEM PUBLIC "${vtx_duktape_dir}")
# Third-party code: none of our warnings apply to it.
target_compile_options(vtx_duktape PRIVATE -w)
target_link_libraries(vtx_duktape PUBLIC m)
