# Writes the one self-contained page: the shell with its style sheet and its script inlined, so
# the page works from file:// and as the application's one embedded resource alike.
# Usage: cmake -DSHELL=index.html -DSTYLE=page.css -DSCRIPT=page.js -DOUTPUT=dist/index.html -P inline.cmake
foreach(input SHELL STYLE SCRIPT OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "inline.cmake needs -D${input}=...")
  endif()
endforeach()

file(READ "${SHELL}" page)
file(READ "${STYLE}" style)
file(READ "${SCRIPT}" script)

# Inline text must not end its own element early or open an HTML comment inside a script.
string(TOLOWER "${style}" style_lower)
string(TOLOWER "${script}" script_lower)
foreach(pair "style_lower;</style" "script_lower;</script" "script_lower;<!--")
  list(GET pair 0 text)
  list(GET pair 1 forbidden)
  string(FIND "${${text}}" "${forbidden}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The bundled page contains \"${forbidden}\", which would break its inline element.")
  endif()
endforeach()

foreach(marker "<!-- page style -->" "<!-- page script -->")
  string(FIND "${page}" "${marker}" first)
  string(FIND "${page}" "${marker}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${SHELL} must hold \"${marker}\" exactly once.")
  endif()
endforeach()

string(REPLACE "<!-- page style -->" "<style>\n${style}</style>" page "${page}")
string(REPLACE "<!-- page script -->" "<script>\n${script}</script>" page "${page}")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
