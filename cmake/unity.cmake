# Unity builds: every target compiles its sources in batches of eight, one translation unit per
# batch, so the headers its files share (GoogleTest, Asio and Beast, {fmt}, the standard library)
# and the templates they instantiate alike (std::regex above all) are compiled once a batch instead
# of once a file.
# BRINDLE_UNITY=OFF compiles each file on its own, which is quicker when working on one file.
# BRINDLE_UNITY_BATCH_SIZE=0 compiles each target as a single unit, which shows every name two files
# of a target would collide on, whatever the batches; a new collision goes in the list below.
option(BRINDLE_UNITY "Compile each target's sources in batches (unity build)" ON)
set(BRINDLE_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch (0: the whole target)")
set(CMAKE_UNITY_BUILD ${BRINDLE_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${BRINDLE_UNITY_BATCH_SIZE})

# Files that cannot share a translation unit with others. A file listed here compiles on its own.
