# cmake -P: runs `npm ci` in the working folder only when package-lock.json
# differs from the copy the last install left in node_modules (scripts/setup
# keeps the same stamp). A clean install on every page edit would pull
# node_modules from under a running test or dev server.
set(_lock package-lock.json)
set(_stamp node_modules/.lock-stamp)
set(_fresh FALSE)
if(EXISTS ${_stamp})
  file(SHA256 ${_lock} _a)
  file(SHA256 ${_stamp} _b)
  if(_a STREQUAL _b)
    set(_fresh TRUE)
  endif()
endif()
if(NOT _fresh)
  execute_process(COMMAND npm ci --no-audit --no-fund RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${_rc})")
  endif()
  file(COPY_FILE ${_lock} ${_stamp})
endif()
