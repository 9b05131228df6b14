# The rooms of the tree and what each stands on, bottom up, written once. A
# room's files include, of the tree, the headers of their own room and of the
# rooms beneath it: those it stands on, and what those stand on. Never a room
# above or beside it: the plug-in's rooms import downwards only, and neither
# the plug-in nor the stand-in host library includes the other. A room stands
# only on rooms listed before it. Checked on every test run
# (cmake/check_rooms.cmake, the test plugin.Rooms.*); folders in no room
# (tests/, fuzz/, bench/, tools/) are not checked.
set(VM_ROOMS
  # Our declarations of the host's plug-in interface.
  "host"
  # What the plug-in and the stand-in host both use above the platform: the
  # scoped owners of its resources.
  "platform"
  # The stand-in host library.
  "hostlib: host platform"
  # The plug-in, from its canvas up to its dialogs.
  "canvas: host platform"
  "filter: canvas"
  "module: filter"
  "ui: module"
  # The batch host: what both programs compile (the plug-in's texts and the
  # stand-in host's camera model among it), then each program.
  "batch/common: filter hostlib"
  "batch/frameserver: batch/common ui"
  "batch/render: batch/common")
