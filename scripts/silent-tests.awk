# The tests of a CTest log (Testing/Temporary/LastTest.log) whose output is
# empty: "Output:", the rule, then "<end of output>" at once. A name is the
# whole rest of its "N/M Test: " line, for names hold spaces
# ('.../"[A] [B]"', 'Case/0  # GetParam() = 0x00 sent at 9600,8,N,1').
/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
/^Output:$/ { getline; getline; if ($0 == "<end of output>") print name }
