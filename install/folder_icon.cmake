# Makes the product folder's icon file, whose name ends in a carriage return
# (the form file managers look for). Kept out of the build graph, where the
# carriage return would sit in a path: cmake -DFOLDER=<product folder> -P.
file(MAKE_DIRECTORY "${FOLDER}")
file(TOUCH "${FOLDER}/Icon\r")
