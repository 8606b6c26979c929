// The usage texts of the commands, one option a line aligned under the first.
// Generated once from the lists of each command's options; kept as text so
// that the option table holds them as constants.
#pragma once

// Supplies the help text of each command as a string literal that the option table places in its
// records. The texts share one notation: an argument outside square brackets is required, and
// "-[no]" stands for both the plain and the excluding form of an option. The indentation equals
// the width of "    qvinstall ", the command and a space, here 25, so renaming a command means
// re-indenting its text. Neighbouring literals are joined, so one indentation may be split between
// two source lines, as the 4 and 21 spaces before "[-[no]driverver]" are.
#define QV_USAGE_PREINSTALL                                                                                  \
    "\nUsage:\n    qvinstall preinstall -[no]inf <filename>\n                         [-[no]provider]\n    " \
    "                     [-[no]driverver]\n                         [-[no]hardwareid]\n                   " \
    "      [-[no]service]\n                         [-limited]\n                         [-force]\n        " \
    "                 [-silent]\n                         [-logfile <filename>]\n                         "  \
    "[-verbose]\n                         [-interactive]"
// Takes the options of preinstall and adds -rootdevice, -clean, -dryrun and -ndu. The backslash
// must stay the last character of its line, or the macro ends there and the rest no longer
// compiles.
#define QV_USAGE_INSTALL                                                                                     \
    "\nUsage:\n    qvinstall install -[no]inf <filename>\n                      [-[no]provider]\n          " \
    "            [-[no]driverver]\n                      [-[no]hardwareid]\n                      "          \
    "[-[no]service]\n                      [-rootdevice <name>]\n                      [-limited]\n        " \
    "              [-force]\n                      [-clean]\n                      [-dryrun]\n             " \
    "         [-silent]\n                      [-ndu]\n                      [-logfile <filename>]\n       " \
    "               [-verbose]\n                      [-interactive]"
// Lists the same options as install, indented by 24 instead of 22, so an option added to one text
// probably concerns the other.
#define QV_USAGE_UNINSTALL                                                                                   \
    "\nUsage:\n    qvinstall uninstall -[no]inf <filename>\n                        [-[no]provider]\n      " \
    "                  [-[no]driverver]\n                        [-[no]hardwareid]\n                       " \
    " [-[no]service]\n                        [-rootdevice <name>]\n                        [-limited]\n   " \
    "                     [-force]\n                        [-clean]\n                        [-dryrun]\n  " \
    "                      [-silent]\n                        [-ndu]\n                        [-logfile "    \
    "<filename>]\n                        [-verbose]\n                        [-interactive]"
// The first of seven texts that offer the same device filters: instance ID, hardware ID,
// enumerator, flag, class GUID and state. The others are remove, restart, enable, disable, rescan
// and deviceinfo. Here -inf stands in brackets and without its -no form, unlike in the install
// texts.
#define QV_USAGE_REINSTALL                                                                                   \
    "\nUsage:\n    qvinstall reinstall [-inf <filename>]\n                        [-[no]devinstid <id>]\n  " \
    "                      [-[no]hardwareid <id>]\n                        [-[no]enumerator <name>]\n      " \
    "                  [-[no]devflag <flag>]\n                        [-classguid <guid>]\n                " \
    "        [-devstate <present|phantom>]\n                        [-logfile <filename>]\n                " \
    "        [-verbose]\n                        [-interactive]"
// Differs from the enable and rescan texts in the command's name alone, since the three names have
// six letters and share an indentation of 21.
#define QV_USAGE_REMOVE                                                                                      \
    "\nUsage:\n    qvinstall remove [-inf <filename>]\n                     [-[no]devinstid <id>]\n        " \
    "             [-[no]hardwareid <id>]\n                     [-[no]enumerator <name>]\n                  " \
    "   [-[no]devflag <flag>]\n                     [-classguid <guid>]\n                     [-devstate "   \
    "<present|phantom>]\n                     [-logfile <filename>]\n                     [-verbose]\n     " \
    "                [-interactive]"
// The same options as remove, one column further right because the name has seven letters.
#define QV_USAGE_RESTART                                                                                     \
    "\nUsage:\n    qvinstall restart [-inf <filename>]\n                      [-[no]devinstid <id>]\n      " \
    "                [-[no]hardwareid <id>]\n                      [-[no]enumerator <name>]\n              " \
    "        [-[no]devflag <flag>]\n                      [-classguid <guid>]\n                      "       \
    "[-devstate <present|phantom>]\n                      [-logfile <filename>]\n                      "     \
    "[-verbose]\n                      [-interactive]"
// A filter added here belongs in the other six device texts too; nothing ties them together but
// the wording.
#define QV_USAGE_ENABLE                                                                                      \
    "\nUsage:\n    qvinstall enable [-inf <filename>]\n                     [-[no]devinstid <id>]\n        " \
    "             [-[no]hardwareid <id>]\n                     [-[no]enumerator <name>]\n                  " \
    "   [-[no]devflag <flag>]\n                     [-classguid <guid>]\n                     [-devstate "   \
    "<present|phantom>]\n                     [-logfile <filename>]\n                     [-verbose]\n     " \
    "                [-interactive]"
// Matches the restart text except for the name, with the same indentation of 22.
#define QV_USAGE_DISABLE                                                                                     \
    "\nUsage:\n    qvinstall disable [-inf <filename>]\n                      [-[no]devinstid <id>]\n      " \
    "                [-[no]hardwareid <id>]\n                      [-[no]enumerator <name>]\n              " \
    "        [-[no]devflag <flag>]\n                      [-classguid <guid>]\n                      "       \
    "[-devstate <present|phantom>]\n                      [-logfile <filename>]\n                      "     \
    "[-verbose]\n                      [-interactive]"
// Offers the full set of device filters, like remove and enable, and not just the logging options.
#define QV_USAGE_RESCAN                                                                                      \
    "\nUsage:\n    qvinstall rescan [-inf <filename>]\n                     [-[no]devinstid <id>]\n        " \
    "             [-[no]hardwareid <id>]\n                     [-[no]enumerator <name>]\n                  " \
    "   [-[no]devflag <flag>]\n                     [-classguid <guid>]\n                     [-devstate "   \
    "<present|phantom>]\n                     [-logfile <filename>]\n                     [-verbose]\n     " \
    "                [-interactive]"
// Narrower than the device commands: the service is named by -service, without the -no form that
// the install texts allow, and an INF file is optional. The indentation is 28.
#define QV_USAGE_DELETESERVICE                                                                               \
    "\nUsage:\n    qvinstall deleteservice [-inf <filename>]\n                            [-service "        \
    "<name>]\n                            [-logfile <filename>]\n                            [-verbose]\n  " \
    "                          [-interactive]"
// Requires an INF file, plain or excluded, and takes the package filters of preinstall. It leaves
// out the options that steer an installation, such as -force and -silent, and also -interactive.
#define QV_USAGE_DRIVERINFO                                                                                  \
    "\nUsage:\n    qvinstall driverinfo -[no]inf <filename>\n                         [-[no]provider]\n    " \
    "                     [-[no]driverver]\n                         [-[no]hardwareid]\n                   " \
    "      [-[no]service]\n                         [-logfile <filename>]\n                         "        \
    "[-verbose]"
// The seventh of the device texts, with the same filters as reinstall. Its indentation of 25
// equals that of driverinfo, whose options are about packages and not devices.
#define QV_USAGE_DEVICEINFO                                                                                  \
    "\nUsage:\n    qvinstall deviceinfo [-inf <filename>]\n                         [-[no]devinstid "        \
    "<id>]\n                         [-[no]hardwareid <id>]\n                         [-[no]enumerator "     \
    "<name>]\n                         [-[no]devflag <flag>]\n                         [-classguid "         \
    "<guid>]\n                         [-devstate <present|phantom>]\n                         [-logfile "   \
    "<filename>]\n                         [-verbose]\n                         [-interactive]"
// The words after -sdl must match those that selection() in the list code compares with, "classic"
// and "mpdev". Leaving the option out selects both lists, which is why it stands in brackets.
#define QV_USAGE_REGISTERSDL                                                                                 \
    "\nUsage:\n    qvinstall registersdl [-sdl <classic|mpdev>]\n                          [-logfile "       \
    "<filename>]\n                          [-verbose]"
// Mirrors registersdl with an indentation of 28, two more for the longer name.
#define QV_USAGE_UNREGISTERSDL                                                                               \
    "\nUsage:\n    qvinstall unregistersdl [-sdl <classic|mpdev>]\n                            [-logfile "   \
    "<filename>]\n                            [-verbose]"
// Shares its three options with the other list commands, at an indentation of 24.
#define QV_USAGE_UPDATESDL                                                                                   \
    "\nUsage:\n    qvinstall updatesdl [-sdl <classic|mpdev>]\n                        [-logfile "           \
    "<filename>]\n                        [-verbose]"
// With -verbose this command also reports a missing registry key, which otherwise just shows as 0
// devices on the console.
#define QV_USAGE_DISPLAYSDL                                                                                  \
    "\nUsage:\n    qvinstall displaysdl [-sdl <classic|mpdev>]\n                         [-logfile "         \
    "<filename>]\n                         [-verbose]"
// The one text that offers -timeout, whose number goes to qvOptionTimeout and not to a text slot.
// The name has 20 letters, so the indentation is 35.
#define QV_USAGE_WAITNOPENDINGINSTALL                                                                        \
    "\nUsage:\n    qvinstall waitnopendinginstall [-timeout <number>]\n                                   "  \
    "[-logfile <filename>]\n                                   [-verbose]"
// Offers nothing but the two logging options. The last indentation is split 34 to 1 between two
// literals, so the single space that opens the second one must stay.
#define QV_USAGE_PREPAREOXSBUSREMOVAL                                                                        \
    "\nUsage:\n    qvinstall prepareoxsbusremoval [-logfile <filename>]\n                                  " \
    " [-verbose]"
