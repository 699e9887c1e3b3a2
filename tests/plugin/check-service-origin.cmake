# Runs the configure-time origin check on its own for each row: an origin is accepted or refused,
# and a refused one names the reason.
set(rows
  "https://quayside.kelp.example|ok"
  "https://quayside.kelp.example:8443/|ok"
  "http://127.0.0.1:4260|ok"
  "http://[::1]:4260|ok"
  "http://localhost|ok"
  "http://localhost:4260/|ok"
  "http://quayside.kelp.example|clear"
  "http://10.0.0.7:4260|clear"
  "http://127.0.0.2:4260|clear"
  "http://localhost.kelp.example|clear"
  "http://127.0.0.1.kelp.example|clear"
  "http://127.0.0.1@kelp.example|clear"
  "http://localhost:4260@kelp.example|clear"
  "ftp://quayside.kelp.example|scheme://host"
  "https://quayside.kelp.example/api|scheme://host")
set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 origin)
  list(GET row 1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DKELP_SERVICE_ORIGIN=${origin} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n  ${origin}: refused, expected accepted: ${out}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "\n  ${origin}: accepted, expected refused")
  else()
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "\n  ${origin}: refused without \"${expected}\" in: ${out}")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "service origin check:${failures}")
endif()
