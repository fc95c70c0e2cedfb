% The demo run twice in one session prints the same lines: its training
% state starts from the same values each time (nothing it is handed, such
% as a literal, is changed by a call).

%!test
%! old = getenv ('BLOCKFIT_DEMO_SHORT');
%! setenv ('BLOCKFIT_DEMO_SHORT', '1');
%! unwind_protect
%!   printed_1 = evalc ('blockfit_demo');
%!   printed_2 = evalc ('blockfit_demo');
%! unwind_protect_cleanup
%!   setenv ('BLOCKFIT_DEMO_SHORT', old);
%! end_unwind_protect
%! assert (! isempty (strfind (printed_1, 'demo finished')));
%! assert (printed_2, printed_1);
