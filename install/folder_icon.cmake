# Stages the product folder's icon entry and takes an earlier build's icon
# file, whose name ends in a carriage return, out of the stage. Kept out of
# the build graph, where the carriage return would sit in a path:
#   cmake -DSOURCE=<entry> -DFOLDER=<product folder> -P folder_icon.cmake
file(MAKE_DIRECTORY "${FOLDER}")
file(COPY_FILE "${SOURCE}" "${FOLDER}/.directory")
file(REMOVE "${FOLDER}/Icon\r")
