# Warnings for the project's own targets (not for third-party code such as GoogleTest).
# C and C++ only: a target's options also reach the resource compiler on Windows.
set(VELTROSA_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align)
function(veltrosa_warnings target)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:${VELTROSA_WARNING_FLAGS}>"
    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Woverloaded-virtual>"
    "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${VELTROSA_WERROR}>>:-Werror>")
endfunction()
