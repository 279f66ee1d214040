# The sanitizer builds, over every target of the tree: AddressSanitizer and
# UndefinedBehaviorSanitizer (BRINDLE_SANITIZE, the asan preset) or ThreadSanitizer
# (BRINDLE_SANITIZE_THREAD, the tsan preset).

# The tree of only the library and the fuzz targets (BRINDLE_FUZZ) is an ASan+UBSan tree too.
if(BRINDLE_FUZZ)
  set(BRINDLE_SANITIZE ON)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 16 implements conditionally trivial special members but still reports __cpp_concepts as
  # 201907L, which hides libstdc++ 12's <expected> from it, so the macro is raised by hand.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

if(BRINDLE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Built by clang, the tree serves the fuzz targets (fuzz/) as well as the tests: every object
    # carries libFuzzer's coverage hooks (the sanitizer runtime stubs them in programs without
    # libFuzzer), and libstdc++ checks its preconditions.
    add_compile_options(-fsanitize=fuzzer-no-link -D_GLIBCXX_ASSERTIONS)
    # GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, which the tests check;
    # clang 16 only answers __has_feature(address_sanitizer), so the macro is set as GCC sets it.
    add_compile_options(-D__SANITIZE_ADDRESS__=1)
  endif()
endif()
if(BRINDLE_SANITIZE_THREAD)
  # Asio fences its handler hand-offs with atomic_thread_fence, which TSan does not model; GCC
  # warns about every use.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

set(BRINDLE_SANITIZED OFF)
if(BRINDLE_SANITIZE OR BRINDLE_SANITIZE_THREAD)
  set(BRINDLE_SANITIZED ON)
endif()
