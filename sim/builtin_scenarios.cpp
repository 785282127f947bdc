// The built-in scenarios, compiled in so the simulator works from any folder.
// Each text is identical to sim/scenarios/NAME.json (a test holds them together).
#include "sim/scenario.h"

namespace norvsim {

namespace {

// The baseline that the other texts repeat with changes. The raw string ends only at the closing
// parenthesis followed by the json delimiter and a quote, so quotes, brackets and newlines in the
// text need no escapes; the newline after the last brace belongs to the text too. The figures are
// chosen to fit together: the three "n" values, 15.2, 14.8 and 15.6, add up to the unit's current
// of 45.6, and "group_value" equals the DC voltage of 53.5. An edit to one of them should keep the
// others in step. With one unit, "count_byte" can stay false.
const char k_default[] = R"json({
  "name": "default",
  "description": "A healthy system: two AC inputs at about 230 V per phase and 50 Hz, six rectifier modules sharing the load, one DC distribution unit at 53.5 V, no alarm anywhere.",
  "version": "0x20",
  "address": 1,
  "ac": {
    "channels": [
      {
        "a": 230.1,
        "b": 229.8,
        "c": 230.4,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      },
      {
        "a": 231.0,
        "b": 230.6,
        "c": 229.5,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      }
    ],
    "tail": [12.4, 11.9, 12.1],
    "switches": [0, 0],
    "user_status": [0, 0, 0],
    "tail_alarm": [0, 0, 0]
  },
  "rectifier": {
    "group_value": 53.5,
    "modules": [
      {
        "value": 8.2,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.9,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.1,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.0,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.8,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.3,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      }
    ]
  },
  "dc": {
    "count_byte": false,
    "units": [
      {
        "voltage": 53.5,
        "current": 45.6,
        "m": [1.2, 1.1],
        "n": [15.2, 14.8, 15.6],
        "p": [25.0],
        "alarm": 0,
        "alert_m": [0, 0, 0, 0],
        "alert_p": [0, 0]
      }
    ]
  }
}
)json";

// Paths in "set" count from zero, so ac.channels[0] is the input that the description calls 1. The
// event at round 9 names the same six paths as the one at round 4 and gives back the starting
// values; a path added to the first event needs its counterpart in the second, or the input would
// not return to its starting state. 0xE1 is written as a string because JSON has no hexadecimal
// numbers. It sits at index 3 of "user_alarm", the index at which ac_channel_alarms looks for 0xE1
// to report "outage 1". Four alarm bytes of 1 read as "alarm 01 01 01 01".
const char k_ac_outage[] = R"json({
  "name": "ac-outage",
  "description": "The default system whose AC input 1 loses all three phases at round 4 and comes back at round 9; while it is out its outage byte (user-defined alarm byte 3, 0xE1) and its phase alarm bytes are set. Input 2 keeps the rectifiers running.",
  "version": "0x20",
  "address": 1,
  "ac": {
    "channels": [
      {
        "a": 230.1,
        "b": 229.8,
        "c": 230.4,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      },
      {
        "a": 231.0,
        "b": 230.6,
        "c": 229.5,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      }
    ],
    "tail": [12.4, 11.9, 12.1],
    "switches": [0, 0],
    "user_status": [0, 0, 0],
    "tail_alarm": [0, 0, 0]
  },
  "rectifier": {
    "group_value": 53.5,
    "modules": [
      {
        "value": 8.2,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.9,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.1,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.0,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.8,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.3,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      }
    ]
  },
  "dc": {
    "count_byte": false,
    "units": [
      {
        "voltage": 53.5,
        "current": 45.6,
        "m": [1.2, 1.1],
        "n": [15.2, 14.8, 15.6],
        "p": [25.0],
        "alarm": 0,
        "alert_m": [0, 0, 0, 0],
        "alert_p": [0, 0]
      }
    ]
  },
  "events": [
    {
      "round": 4,
      "note": "AC input 1 lost",
      "set": {
        "ac.channels[0].a": 0,
        "ac.channels[0].b": 0,
        "ac.channels[0].c": 0,
        "ac.channels[0].f": 0,
        "ac.channels[0].alarm": [1, 1, 1, 1],
        "ac.channels[0].user_alarm[3]": "0xE1"
      }
    },
    {
      "round": 9,
      "note": "AC input 1 back",
      "set": {
        "ac.channels[0].a": 230.1,
        "ac.channels[0].b": 229.8,
        "ac.channels[0].c": 230.4,
        "ac.channels[0].f": 50.0,
        "ac.channels[0].alarm": [0, 0, 0, 0],
        "ac.channels[0].user_alarm[3]": 0
      }
    }
  ]
}
)json";

// Module 2 is modules[1] and module 5 is modules[4], since paths count from zero. The two
// disturbances overlap from round 6 until module 2 is repaired at round 10, so both kinds of alarm
// can be seen together. Each event sets "value" to 0 itself: "status" stays at zero here, and
// info_rc_analog replaces the value only for a module whose status[0] is 1. Module 2 raises two
// bytes that both mean "fault", which module_state lists once; module 5 raises only the 0xE2 byte
// and keeps its alarm byte at 0. The later events restore 7.9 and 7.8, the starting values.
const char k_module_faults[] = R"json({
  "name": "module-faults",
  "description": "The default system whose module 2 reports a fault (alarm byte and user-defined alarm byte 0 set to 1, no current) from round 3 to round 10, and whose module 5 loses communication (user-defined alarm byte 3 = 0xE2) from round 6 to round 13.",
  "version": "0x20",
  "address": 1,
  "ac": {
    "channels": [
      {
        "a": 230.1,
        "b": 229.8,
        "c": 230.4,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      },
      {
        "a": 231.0,
        "b": 230.6,
        "c": 229.5,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      }
    ],
    "tail": [12.4, 11.9, 12.1],
    "switches": [0, 0],
    "user_status": [0, 0, 0],
    "tail_alarm": [0, 0, 0]
  },
  "rectifier": {
    "group_value": 53.5,
    "modules": [
      {
        "value": 8.2,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.9,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.1,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.0,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.8,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.3,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      }
    ]
  },
  "dc": {
    "count_byte": false,
    "units": [
      {
        "voltage": 53.5,
        "current": 45.6,
        "m": [1.2, 1.1],
        "n": [15.2, 14.8, 15.6],
        "p": [25.0],
        "alarm": 0,
        "alert_m": [0, 0, 0, 0],
        "alert_p": [0, 0]
      }
    ]
  },
  "events": [
    {
      "round": 3,
      "note": "module 2 fault",
      "set": {
        "rectifier.modules[1].alarm": 1,
        "rectifier.modules[1].user_alarm[0]": 1,
        "rectifier.modules[1].value": 0
      }
    },
    {
      "round": 6,
      "note": "module 5 communication lost",
      "set": {
        "rectifier.modules[4].user_alarm[3]": "0xE2",
        "rectifier.modules[4].value": 0
      }
    },
    {
      "round": 10,
      "note": "module 2 repaired",
      "set": {
        "rectifier.modules[1].alarm": 0,
        "rectifier.modules[1].user_alarm[0]": 0,
        "rectifier.modules[1].value": 7.9
      }
    },
    {
      "round": 13,
      "note": "module 5 communication back",
      "set": {
        "rectifier.modules[4].user_alarm[3]": 0,
        "rectifier.modules[4].value": 7.8
      }
    }
  ]
}
)json";

// "count_byte" must be true for the second unit to be sent: without it, info_dc_analog and
// info_dc_alarm stop after the first unit. The units have lists of different lengths on purpose of
// coverage, so a reader has to follow the counts and cannot use a fixed stride. In the analog
// answer the first unit takes 35 bytes (8 for voltage and current, then 9, 13 and 5 for the three
// lists with their counts) and the second takes 31. With the flag and the unit count the INFO is
// 68 bytes. The currents 24.3 and 21.3 add up to 45.6, the current of the default system's single
// unit.
const char k_two_dc[] = R"json({
  "name": "two-dc",
  "description": "The default system with two DC distribution units; the DC answers carry the unit count byte before the units.",
  "version": "0x20",
  "address": 1,
  "ac": {
    "channels": [
      {
        "a": 230.1,
        "b": 229.8,
        "c": 230.4,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      },
      {
        "a": 231.0,
        "b": 230.6,
        "c": 229.5,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      }
    ],
    "tail": [12.4, 11.9, 12.1],
    "switches": [0, 0],
    "user_status": [0, 0, 0],
    "tail_alarm": [0, 0, 0]
  },
  "rectifier": {
    "group_value": 53.5,
    "modules": [
      {
        "value": 8.2,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.9,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.1,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.0,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 7.8,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 8.3,
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      }
    ]
  },
  "dc": {
    "count_byte": true,
    "units": [
      {
        "voltage": 53.5,
        "current": 24.3,
        "m": [1.2, 1.1],
        "n": [15.2, 14.8, 15.6],
        "p": [25.0],
        "alarm": 0,
        "alert_m": [0, 0, 0, 0],
        "alert_p": [0, 0]
      },
      {
        "voltage": 53.4,
        "current": 21.3,
        "m": [0.8],
        "n": [10.1, 11.2],
        "p": [24.5, 26.0],
        "alarm": 0,
        "alert_m": [0, 0, 0],
        "alert_p": [0]
      }
    ]
  }
}
)json";

// The module values follow a pattern, so a shifted or swapped entry shows at once. For the module
// at index k, counted from zero, "value" is 2.0 + 0.05k, and "user" holds 30.0 + 0.25k, 230.0 +
// 0.1k, 53.5 - 0.01k and k + 1. The last module, k = 39, therefore has 3.95 and 39.75, 233.9,
// 53.11, 40.0. This makes a long answer: in info_rc_analog each module takes 21 bytes (value,
// count, four user values), so 40 modules give 840, and the flag, group value and module count
// bring the INFO to 846 bytes.
const char k_forty_modules[] = R"json({
  "name": "forty-modules",
  "description": "The default system with forty rectifier modules, each with four user-defined analog values, the most the record holds.",
  "version": "0x20",
  "address": 1,
  "ac": {
    "channels": [
      {
        "a": 230.1,
        "b": 229.8,
        "c": 230.4,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      },
      {
        "a": 231.0,
        "b": 230.6,
        "c": 229.5,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      }
    ],
    "tail": [12.4, 11.9, 12.1],
    "switches": [0, 0],
    "user_status": [0, 0, 0],
    "tail_alarm": [0, 0, 0]
  },
  "rectifier": {
    "group_value": 53.5,
    "modules": [
      {
        "value": 2.0,
        "user": [30.0, 230.0, 53.5, 1.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.05,
        "user": [30.25, 230.1, 53.49, 2.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.1,
        "user": [30.5, 230.2, 53.48, 3.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.15,
        "user": [30.75, 230.3, 53.47, 4.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.2,
        "user": [31.0, 230.4, 53.46, 5.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.25,
        "user": [31.25, 230.5, 53.45, 6.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.3,
        "user": [31.5, 230.6, 53.44, 7.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.35,
        "user": [31.75, 230.7, 53.43, 8.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.4,
        "user": [32.0, 230.8, 53.42, 9.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.45,
        "user": [32.25, 230.9, 53.41, 10.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.5,
        "user": [32.5, 231.0, 53.4, 11.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.55,
        "user": [32.75, 231.1, 53.39, 12.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.6,
        "user": [33.0, 231.2, 53.38, 13.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.65,
        "user": [33.25, 231.3, 53.37, 14.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.7,
        "user": [33.5, 231.4, 53.36, 15.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.75,
        "user": [33.75, 231.5, 53.35, 16.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.8,
        "user": [34.0, 231.6, 53.34, 17.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.85,
        "user": [34.25, 231.7, 53.33, 18.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.9,
        "user": [34.5, 231.8, 53.32, 19.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 2.95,
        "user": [34.75, 231.9, 53.31, 20.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.0,
        "user": [35.0, 232.0, 53.3, 21.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.05,
        "user": [35.25, 232.1, 53.29, 22.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.1,
        "user": [35.5, 232.2, 53.28, 23.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.15,
        "user": [35.75, 232.3, 53.27, 24.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.2,
        "user": [36.0, 232.4, 53.26, 25.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.25,
        "user": [36.25, 232.5, 53.25, 26.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.3,
        "user": [36.5, 232.6, 53.24, 27.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.35,
        "user": [36.75, 232.7, 53.23, 28.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.4,
        "user": [37.0, 232.8, 53.22, 29.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.45,
        "user": [37.25, 232.9, 53.21, 30.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.5,
        "user": [37.5, 233.0, 53.2, 31.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.55,
        "user": [37.75, 233.1, 53.19, 32.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.6,
        "user": [38.0, 233.2, 53.18, 33.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.65,
        "user": [38.25, 233.3, 53.17, 34.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.7,
        "user": [38.5, 233.4, 53.16, 35.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.75,
        "user": [38.75, 233.5, 53.15, 36.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.8,
        "user": [39.0, 233.6, 53.14, 37.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.85,
        "user": [39.25, 233.7, 53.13, 38.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.9,
        "user": [39.5, 233.8, 53.12, 39.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      },
      {
        "value": 3.95,
        "user": [39.75, 233.9, 53.11, 40.0],
        "status": [0, 0, 0],
        "user_status": [0],
        "alarm": 0,
        "user_alarm": [0, 0, 0, 0]
      }
    ]
  },
  "dc": {
    "count_byte": false,
    "units": [
      {
        "voltage": 53.5,
        "current": 45.6,
        "m": [1.2, 1.1],
        "n": [15.2, 14.8, 15.6],
        "p": [25.0],
        "alarm": 0,
        "alert_m": [0, 0, 0, 0],
        "alert_p": [0, 0]
      }
    ]
  }
}
)json";

// The modules are written in short form here: one entry with "repeat" 6 and a value of 8.0 stands
// for six equal modules, where the default text spells out six different ones. Their values add up
// to 48.0 instead of 48.3, so readings from the two scenarios are not identical even when no fault
// occurs. The six rates add up to 0.20; keep that total low if the run should still get most of
// its answers through. An answer split into 4 pieces has three gaps of 150 ms, 450 ms in all,
// which a host's timeout has to allow for. Changing "seed" changes which faults a run meets.
const char k_faulty_line[] = R"json({
  "name": "faulty-line",
  "description": "The default system on a bad line: every kind of fault at a low rate (no answer, bad checksum, truncated frame, noise before the frame, an answer in slow pieces, an RTN error), from a fixed seed so a run can be repeated.",
  "version": "0x20",
  "address": 1,
  "ac": {
    "channels": [
      {
        "a": 230.1,
        "b": 229.8,
        "c": 230.4,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      },
      {
        "a": 231.0,
        "b": 230.6,
        "c": 229.5,
        "f": 50.0,
        "alarm": [0, 0, 0, 0],
        "run": [0, 0],
        "user_alarm": [0, 0, 0, 0, 0, 0, 0, 0]
      }
    ],
    "tail": [12.4, 11.9, 12.1],
    "switches": [0, 0],
    "user_status": [0, 0, 0],
    "tail_alarm": [0, 0, 0]
  },
  "rectifier": {
    "group_value": 53.5,
    "modules": [
      {
        "repeat": 6,
        "value": 8.0
      }
    ]
  },
  "dc": {
    "count_byte": false,
    "units": [
      {
        "voltage": 53.5,
        "current": 45.6,
        "m": [1.2, 1.1],
        "n": [15.2, 14.8, 15.6],
        "p": [25.0],
        "alarm": 0,
        "alert_m": [0, 0, 0, 0],
        "alert_p": [0, 0]
      }
    ]
  },
  "seed": 1363,
  "faults": [
    {
      "kind": "no_answer",
      "rate": 0.03
    },
    {
      "kind": "bad_checksum",
      "rate": 0.03
    },
    {
      "kind": "truncated",
      "rate": 0.02
    },
    {
      "kind": "noise",
      "rate": 0.05,
      "noise_bytes": 12
    },
    {
      "kind": "split",
      "rate": 0.05,
      "pieces": 4,
      "gap_ms": 150
    },
    {
      "kind": "rtn",
      "rate": 0.02,
      "rtn": "0x06"
    }
  ]
}
)json";

}  // namespace

// This table is what makes a text reachable: builtin_scenario_text searches only here, so a new
// constant above has no effect until it gets an entry. The name in an entry is written separately
// from the "name" inside the JSON, and nothing in this function compares them, so a rename has to
// change both. The entries keep the order in which they are written, with "default" first, and a
// caller that walks the list sees them in that order.
const std::vector<BuiltinScenario>& builtin_scenarios() {
  // The list is built on the first call and reused afterwards, so it is ready even when another
  // file's static initialiser asks for it; since C++11, threads making the first call together
  // wait for one construction. The texts are constant arrays that last as long as the program, so
  // a pointer to one does not depend on the life of this vector.
  static const std::vector<BuiltinScenario> all = {
      {"default", k_default},
      {"ac-outage", k_ac_outage},
      {"module-faults", k_module_faults},
      {"two-dc", k_two_dc},
      {"forty-modules", k_forty_modules},
      {"faulty-line", k_faulty_line},
  };
  // Returning the static list by reference avoids a copy and gives each caller the same object.
  // The reference stays good until static objects are destroyed at program exit, and being const
  // it does not let a caller add scenarios at run time.
  return all;
}

// The match is exact, including case and the hyphen: "ac-outage" finds its text, while "ac_outage"
// and "AC-Outage" do not. The result points at one of the constant arrays above, so the caller
// must not free it and may keep it. An unknown name gives null, which has to be checked before the
// result is used as a string, because building a std::string from a null pointer is not allowed.
const char* builtin_scenario_text(const std::string& name) {
  // A plain scan is enough for a list of six. The first match wins, so if two entries had the same
  // name the later one could not be reached. For "two-dc" the scan passes three entries and
  // returns the text of the fourth.
  for (const BuiltinScenario& b : builtin_scenarios())
    if (name == b.name) return b.text;
  // Reached when no entry matches, which includes an empty name, since none of the entries has
  // one. Null keeps "no such scenario" apart from a scenario whose text is merely wrong, so the
  // caller can report the two cases differently or look for the name elsewhere.
  return nullptr;
}

}  // namespace norvsim
