# cmake -DPAGE=index.html -DSCRIPT=purify.min.js -DOUTPUT=out.html -P assemble_page.cmake
# Puts SCRIPT in place of the marker comment in the page's script. It must not be able to end or
# change that script element: no "</script", "<script" or "<!--" in it.
set(_marker "/* @VELMORIND_DOMPURIFY_JS@ */")
file(READ ${PAGE} _page)
file(READ ${SCRIPT} _script)
# A source map comment would send the inspector after a file that is not served.
string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*\n?$" "\n" _script "${_script}")
string(TOLOWER "${_script}" _lower)
foreach(_bad "</script" "<script" "<!--")
  string(FIND "${_lower}" "${_bad}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "${SCRIPT} holds \"${_bad}\" and cannot be put into the page's script element")
  endif()
endforeach()
string(FIND "${_page}" "${_marker}" _first)
string(FIND "${_page}" "${_marker}" _last REVERSE)
if(_first EQUAL -1 OR NOT _first EQUAL _last)
  message(FATAL_ERROR "${PAGE} must hold ${_marker} exactly once")
endif()
string(REPLACE "${_marker}" "${_script}" _page "${_page}")
file(WRITE ${OUTPUT} "${_page}")
