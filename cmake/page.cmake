# The page as it is served: src/ui/index.html with the mail-HTML sanitizer (DOMPurify, from
# Debian's node-dompurify) put into its empty script at build time. The shell packs this file, and
# the page tests (tests/ui/run.sh) serve it.
set(VELMORIND_DOMPURIFY_JS /usr/share/nodejs/dompurify/dist/purify.min.js
  CACHE FILEPATH "DOMPurify's browser build (Debian: node-dompurify)")
if(NOT EXISTS ${VELMORIND_DOMPURIFY_JS})
  message(FATAL_ERROR "DOMPurify not found at ${VELMORIND_DOMPURIFY_JS}: install node-dompurify "
                      "(scripts/install-deps.sh) or set VELMORIND_DOMPURIFY_JS")
endif()

set(VELMORIND_PAGE ${CMAKE_BINARY_DIR}/page/index.html)
add_custom_command(
  OUTPUT ${VELMORIND_PAGE}
  COMMAND ${CMAKE_COMMAND} -DPAGE=${CMAKE_SOURCE_DIR}/src/ui/index.html -DSCRIPT=${VELMORIND_DOMPURIFY_JS}
          -DOUTPUT=${VELMORIND_PAGE} -P ${CMAKE_SOURCE_DIR}/cmake/assemble_page.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/src/ui/index.html ${VELMORIND_DOMPURIFY_JS} ${CMAKE_SOURCE_DIR}/cmake/assemble_page.cmake
  COMMENT "Putting DOMPurify into the page"
  VERBATIM)
add_custom_target(velmorind_page ALL DEPENDS ${VELMORIND_PAGE})
