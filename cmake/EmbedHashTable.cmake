# Turns the reference hash table (one "path,digest" line per row, in table
# order) into C++ source, so the program never parses it at run time.
# Usage: cmake -DINPUT=table.csv -DOUTPUT=table.cpp -P EmbedHashTable.cmake
file(STRINGS "${INPUT}" rows ENCODING UTF-8)
set(body "")
set(count 0)
foreach(row IN LISTS rows)
  if(row STREQUAL "" OR row MATCHES "^#")
    continue()
  endif()
  string(FIND "${row}" "," comma REVERSE)
  if(comma LESS 0)
    message(FATAL_ERROR "malformed row in ${INPUT}: ${row}")
  endif()
  string(SUBSTRING "${row}" 0 ${comma} path)
  math(EXPR digest_start "${comma} + 1")
  string(SUBSTRING "${row}" ${digest_start} -1 digest)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(APPEND body "    {\"${path}\", \"${digest}\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from assets/initial_hashes.csv; do not edit.
#include \"patcher/initial_hashes.h\"

namespace dorazo {

namespace {
constexpr InitialHash table[${count}] = {
${body}};
}  // namespace

std::span<const InitialHash> initial_hashes() { return table; }

}  // namespace dorazo
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
