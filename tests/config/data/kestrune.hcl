// HCL: dotted keys are written whole.
sleep = 45
syslog.server = "nested.example"
"syslog.port" = 5140 # a quoted key
graylog.server = "whole.example"
exclude_sources = ["wifi", "bluetooth",]
Verbose = true
ratio = 2.5
/* a block
   comment */
one = 1
