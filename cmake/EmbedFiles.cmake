# torvane_embed_samples(<output.cpp> <folder> <symbol>)
# Writes a source file that defines `const SampleFile <symbol>[]` and
# `const size_t <symbol>Count` (see base/ServiceFrame.h) holding every file
# under <folder>, named by its path relative to it. CMake runs again when a
# file is added or changed.
function(torvane_embed_samples output folder symbol)
  file(GLOB_RECURSE files RELATIVE ${folder} CONFIGURE_DEPENDS ${folder}/*)
  list(SORT files)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(name ${files})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder}/${name})
    file(READ ${folder}/${name} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND arrays "const char kData${index}[] = \"${escaped}\";\n")
    string(APPEND entries "    {\"${name}\", kData${index}, sizeof(kData${index}) - 1},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(content "// Generated from ${folder}; do not edit.\n#include \"base/ServiceFrame.h\"\n\nnamespace {\n${arrays}}  // namespace\n\nextern const SampleFile ${symbol}[] = {\n${entries}};\nextern const size_t ${symbol}Count = ${index};\n")
  file(CONFIGURE OUTPUT ${output} CONTENT "${content}" @ONLY)
endfunction()
