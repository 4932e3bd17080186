# Splits the shell texts (one object per language) into one JSON text per
# language and writes them as C++ string literals, so that each language's
# catalogue is parsed only when it is first asked for.
# -DINPUT=<shell_texts.json> -DOUTPUT=<generated .cpp>
file(READ "${INPUT}" content)
set(body "// Generated from shell_texts.json; do not edit.\n#include <string_view>\n\nnamespace app::texts::embedded {\n")
foreach(lang en fr)
  string(JSON catalogue ERROR_VARIABLE err GET "${content}" ${lang})
  if(err)
    message(FATAL_ERROR "shell_texts.json: no \"${lang}\" catalogue: ${err}")
  endif()
  string(FIND "${catalogue}" ")texts\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "shell_texts.json holds the literal's delimiter")
  endif()
  string(APPEND body "extern const std::string_view ${lang};\nconst std::string_view ${lang} = R\"texts(${catalogue})texts\";\n")
endforeach()
string(APPEND body "}  // namespace app::texts::embedded\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
