# Sanitizer and fuzzing builds. Both apply to every target of the build tree,
# so libraries and tests are instrumented alike; a sanitized tree lives in a
# build directory of its own (tools/sanitize.sh, tools/fuzz.sh).
#
# QVL_SANITIZE: sanitizers as the compiler spells them, comma-separated, e.g.
#   "address,undefined" or "thread". Every finding stops the program, so a
#   finding fails the test that met it.
# QVL_FUZZ: also builds the libFuzzer targets of tests/fuzz (clang only); the
#   rest of the tree gets the coverage hooks libFuzzer steers by.

set(QVL_SANITIZE "" CACHE STRING
    "Sanitizers to build everything with, comma-separated (address,undefined or thread)")
option(QVL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(QVL_SANITIZE)
  string(REPLACE "," ";" qvl_sanitizers "${QVL_SANITIZE}")
  if("thread" IN_LIST qvl_sanitizers AND "address" IN_LIST qvl_sanitizers)
    message(FATAL_ERROR "QVL_SANITIZE: thread and address cannot be combined")
  endif()
  add_compile_options(-fsanitize=${QVL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QVL_SANITIZE})
  # The launcher exports its symbols (WebKitGTK's link flags ask for it), so
  # its instrumented copies of libstdc++'s inline code would serve WebKit's
  # uninstrumented libraries too: JavaScriptCore releasing a shared_ptr of its
  # own through them fails UBSan's type check on a type it cannot see, and
  # ends the launcher whenever a JavaScript VM happens to go away. Hidden,
  # those copies serve our code alone.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's flow analysis misreads the sanitizers' added code in
    # libstdc++'s <regex> and warns of uninitialised std::function members.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if("undefined" IN_LIST qvl_sanitizers)
    # By default UBSan reports and carries on, and the test would still pass.
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

if(QVL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QVL_FUZZ needs clang (libFuzzer); configure with CXX=clang++ CC=clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
