# Strict warnings for the project's own targets. They fail the build unless BRINDLE_WERROR is OFF
# (`make build WERROR=OFF`, for a local build while you work); CI keeps them failing.
option(BRINDLE_WERROR "Treat warnings as errors" ON)
function(brindle_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${BRINDLE_WERROR}>:-Werror>)
endfunction()
