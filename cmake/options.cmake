# Every target links tarnwick_options: language level, warnings, assertions and sanitizers live here only.
add_library(tarnwick_options INTERFACE)
target_compile_features(tarnwick_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

if(MSVC)
    target_compile_options(tarnwick_options INTERFACE /W4 /utf-8 /permissive-)
    if(TARNWICK_WERROR)
        target_compile_options(tarnwick_options INTERFACE /WX)
    endif()
else()
    target_compile_options(tarnwick_options INTERFACE
        -Wall -Wextra -Wpedantic -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
    target_compile_definitions(tarnwick_options INTERFACE _GLIBCXX_ASSERTIONS)
    if(TARNWICK_WERROR)
        target_compile_options(tarnwick_options INTERFACE -Werror)
    endif()
    if(TARNWICK_SANITIZE)
        target_compile_options(tarnwick_options INTERFACE
            -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
        target_link_options(tarnwick_options INTERFACE -fsanitize=address,undefined)
    endif()
endif()
