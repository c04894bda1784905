# Writes OUT, a C++ source that gives the bytes of IN (the demo page) as velmora::demo::Page().
#   cmake -DIN=page.html -DOUT=page_html.cpp -P embed.cmake
file(READ ${IN} page)
string(FIND "${page}" ")velmora_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from internal/demo/page.html by internal/demo/embed.cmake.\n\n"
  "#include \"internal/demo/demo.h\"\n\n"
  "namespace velmora::demo {\n\n"
  "std::string_view Page() {\n"
  "  static constexpr char kPage[] = R\"velmora_page(${page})velmora_page\";\n"
  "  return {kPage, sizeof kPage - 1};\n"
  "}\n\n"
  "}  // namespace velmora::demo\n")
configure_file(${OUT}.tmp ${OUT} COPYONLY)
